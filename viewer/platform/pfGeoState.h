/*
 * pfGeoState.h: a state record of the headless scene graph: a table of
 * modes, each an int (0 until set).
 */
#ifndef PFGEOSTATE_H
#define PFGEOSTATE_H

#include "pfObject.h"

#include <map>

class pfGeoState : public pfObject {
public:
    pfGeoState();
    static void init();
    static pfType *getClassType() { return classType_; }

    void setMode(int mode, int value) { modes_[mode] = value; }
    int getMode(int mode) const;

private:
    static pfType *classType_;
    std::map<int, int> modes_;
};

#endif
