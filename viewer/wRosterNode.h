/*
 * wRosterNode.h: the participant list, a scene-graph node showing a title
 * and one line per participant: the first word of the avatar's name and
 * its distance from display point 29 ("%s %5.2f", at most 31 characters).
 *
 * The list refreshes at every visit of the application traversal (once
 * per parent path).  Line k (child k, from 1) shows the k-th avatar of
 * g_tsmAvatarDCS that the avatar manager knows; lines past the present
 * participants are emptied and kept for later.  New lines go below the
 * last line made by any list (y_offset is shared by the class).
 */
#ifndef WROSTERNODE_H
#define WROSTERNODE_H

#include "pf.h"

class wRosterNode : public pfDCS {
public:
    /* Sets the file search path, makes the title; prints "Title \nList 1\n". */
    wRosterNode();
    /* The base's only: the title, the lines and the font stay. */
    ~wRosterNode() override;
    /* Registers the class type once; before the first construction. */
    static void init();
    static pfType *getClassType() { return classType_; }

    int needsApp() override;
    /* Refreshes the lines, then runs the base traversal. */
    int app(pfTraverser *trav) override;
    /* Records the world node. */
    virtual void setWorld(pfNode *world);

    int isActive();
    /* |b - a|: single-precision differences, summed in double. */
    double getDistance(pfVec3 a, pfVec3 b);
    /* Highlights the lines whose text box holds display point 2, printing
     * what it compares. */
    void HandleNameIsect();

    static pfType *classType_;
    /* z translation of the next line made (by any list). */
    static float y_offset;

private:
    /* Sets line k's text, or makes line k when it is the next line. */
    void showLine(int k, const char *text);

    pfDCS *titleDCS;
    pfDCS *lineDCS;
    pfText *lineText;
    pfString *lineString;
    pfText *titleText;
    int active;
    pfNode *world;
    pfFont *font;
};

#endif
