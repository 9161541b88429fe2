/*
 * pfText.cpp: fonts, strings and text nodes.
 */
#include "pfFont.h"
#include "pfString.h"
#include "pfText.h"

#include "pfInternal.h"

#include <algorithm>

pfType *pfFont::classType_ = nullptr;

void pfFont::init()
{
    pfRegisterType<pfObject>(classType_, "pfFont");
}

// A null name is kept as an empty string.
pfFont::pfFont(const char *name, int style) : name_(name ? name : ""), style_(style)
{
    init();
    setType(classType_);
}

pfType *pfString::classType_ = nullptr;

void pfString::init()
{
    pfRegisterType<pfObject>(classType_, "pfString");
}

// A new string is opaque white, with every mode 0 and no font.
pfString::pfString() : font_(nullptr), color_{1.0f, 1.0f, 1.0f, 1.0f}, flattened_(0)
{
    init();
    setType(classType_);
    std::fill(modes_, modes_ + PFSTR_COUNT_MODES, 0);
}

void pfString::setMode(int mode, int value)
{
    if (mode >= 0 && mode < PFSTR_COUNT_MODES)
        modes_[mode] = value;
}

int pfString::getMode(int mode) const
{
    return mode >= 0 && mode < PFSTR_COUNT_MODES ? modes_[mode] : 0;
}

void pfString::setColor(float r, float g, float b, float a)
{
    color_[0] = r;
    color_[1] = g;
    color_[2] = b;
    color_[3] = a;
}

void pfString::getColor(float *r, float *g, float *b, float *a) const
{
    *r = color_[0];
    *g = color_[1];
    *b = color_[2];
    *a = color_[3];
}

int pfString::flatten()
{
    // Only the flag is set; getBBox does not depend on it.
    flattened_ = 1;
    return 1;
}

// Both corners start at the origin; with a font and text, max.x is the advance times the character
// count, so "abc" with the fixed 0.5 advance gives max (1.5, 0, 1).
void pfString::getBBox(pfBox *box) const
{
    box->min.set(0.0f, 0.0f, 0.0f);
    box->max.set(0.0f, 0.0f, 0.0f);
    if (font_ && !text_.empty())
        box->max.set(font_->getAdvance() * (float)text_.size(), 0.0f, font_->getHeight());
}

pfType *pfText::classType_ = nullptr;

void pfText::init()
{
    pfRegisterType<pfNode>(classType_, "pfText");
}

pfText::pfText()
{
    init();
    setType(classType_);
}

int pfText::addString(pfString *string)
{
    if (!string)
        return 0;
    // The text takes no reference on the string and accepts the same string more than once.
    strings_.push_back(string);
    return 1;
}

pfString *pfText::getString(int i) const
{
    return i >= 0 && i < (int)strings_.size() ? strings_[i] : nullptr;
}
