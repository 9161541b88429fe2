/*
 * pfString.h: a text with its font, modes and colour.  A string of n
 * characters spans (0, 0, 0) to (0.5 n, 0, 1) in its own coordinates.
 */
#ifndef PFSTRING_H
#define PFSTRING_H

#include "pfBox.h"
#include "pfFont.h"
#include "pfObject.h"

#include <string>

/* String modes (setMode's first argument) with more than the default. */
enum { PFSTR_COUNT_MODES = 16 };

class pfString : public pfObject {
public:
    pfString();
    static void init();
    static pfType *getClassType() { return classType_; }

    void setFont(pfFont *font) { font_ = font; }
    pfFont *getFont() const { return font_; }
    /* Modes 0 to PFSTR_COUNT_MODES - 1; others are ignored (and read 0). */
    void setMode(int mode, int value);
    int getMode(int mode) const;
    void setColor(float r, float g, float b, float a);
    void getColor(float *r, float *g, float *b, float *a) const;
    /* Keeps a copy of text (null: empty). */
    void setString(const char *text) { text_ = text ? text : ""; }
    const char *getString() const { return text_.c_str(); }
    /* Fixes the geometry of the present text; 1. */
    int flatten();
    int isFlattened() const { return flattened_; }
    /* The box of the text in the string's coordinates (empty at the
     * origin without a font or text). */
    void getBBox(pfBox *box) const;

private:
    static pfType *classType_;
    pfFont *font_;
    int modes_[PFSTR_COUNT_MODES];
    float color_[4];
    std::string text_;
    int flattened_;
};

#endif
