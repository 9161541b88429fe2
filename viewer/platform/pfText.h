/*
 * pfText.h: text in the headless scene graph: fonts, strings and the text
 * node that holds strings.
 *
 * A headless font has fixed metrics: every character advances 0.5 along
 * x and stands 1 high along z, so a string of n characters spans
 * (0, 0, 0) to (0.5 n, 0, 1) in its own coordinates.
 */
#ifndef PFTEXT_H
#define PFTEXT_H

#include "pfNode.h"

#include <string>
#include <vector>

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

class pfText : public pfNode {
public:
    pfText();
    static void init();
    static pfType *getClassType() { return classType_; }

    /* Appends string (not owned); 0 for a null string, else 1. */
    int addString(pfString *string);
    int getNumStrings() const { return (int)strings_.size(); }
    /* String i, null out of range. */
    pfString *getString(int i) const;

private:
    static pfType *classType_;
    std::vector<pfString *> strings_;
};

#endif
