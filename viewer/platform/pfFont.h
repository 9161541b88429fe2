/*
 * pfFont.h: a font.  A headless font has fixed metrics: every character
 * advances 0.5 along x and stands 1 high along z.
 */
#ifndef PFFONT_H
#define PFFONT_H

#include "pfObject.h"

#include <string>

class pfFont : public pfObject {
public:
    pfFont(const char *name, int style);
    static void init();
    static pfType *getClassType() { return classType_; }

    const char *getName() const { return name_.c_str(); }
    int getStyle() const { return style_; }
    float getAdvance() const { return 0.5f; }
    float getHeight() const { return 1.0f; }

private:
    static pfType *classType_;
    std::string name_;
    int style_;
};

#endif
