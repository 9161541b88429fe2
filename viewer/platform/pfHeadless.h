/*
 * pfHeadless.h: what a test sees and sets of the headless layer.
 *
 *   - the journal: one line per call of the layer and of the parts of the
 *     application that note themselves, in call order ("pfSync",
 *     "PELDGetPosition 1", "PELDNavRot -1 z", "pfdLoadFile NAME", ...);
 *   - the display script: the inputs of the display, one entry per frame
 *     (pfPELDPreFrame moves to the next; the last entry holds after the
 *     end; an empty script reads all zero);
 *   - the navigation and the layer's state.
 */
#ifndef PFHEADLESS_H
#define PFHEADLESS_H

#include "pfVec3.h"

#include <map>
#include <set>
#include <string>
#include <vector>

/* One step of the display script; what it does not name reads zero. */
struct pfHeadlessInput {
    std::map<int, pfVec3> position;     // PELDGetPosition, pfPELDGetPosition
    std::map<int, pfVec3> orientation;  // pfPELDGetOrientation
    std::map<int, pfVec3> vector;       // PELDGetVector
    float valuator[2] = {0.0f, 0.0f};
    std::set<int> keysDown;             // PELDgetbutton
};

/* Clears the journal, the script, the navigation, the search path, the
 * channel list and the frame count, as at process start. */
void pfHeadlessReset();
void pfHeadlessSetScript(const std::vector<pfHeadlessInput> &script);

const std::vector<std::string> &pfHeadlessJournal();
void pfHeadlessClearJournal();
/* Adds a line to the journal. */
void pfHeadlessNote(const std::string &line);

/* The navigation: heading, pitch, roll and translation. */
pfVec3 pfHeadlessNavRot();
pfVec3 pfHeadlessNavTrans();

int pfHeadlessFrameCount();
/* Non-zero once pfExit ran. */
int pfHeadlessExited();

#endif
