/*
 * pfVec3.h: a vector of three floats.
 */
#ifndef PFVEC3_H
#define PFVEC3_H

/* Three floats stored in vec; the default constructor zeroes them and operator[] does no range
   check, so i must be 0 to 2. */
class pfVec3 {
public:
    pfVec3() : vec{0.0f, 0.0f, 0.0f} {}
    pfVec3(float x, float y, float z) : vec{x, y, z} {}
    void set(float x, float y, float z)
    {
        vec[0] = x;
        vec[1] = y;
        vec[2] = z;
    }
    float &operator[](int i) { return vec[i]; }
    float operator[](int i) const { return vec[i]; }

    float vec[3];
};

#endif
