/*
 * peld.cpp: the display library over the display script.
 */
#include "peld.h"

#include "pfChannel.h"
#include "pfDCS.h"
#include "pfHeadless.h"
#include "pfInternal.h"

// 0 until start-up sets it. peldReset puts it back to 0.
float PELDFar = 0.0f;

static PELD_CONTROLLER_ST controller;
// Points at static storage, so it is never null, even before the first read.
PELD_CONTROLLER_ST *PELDController = &controller;

/* The display's state: one frame thread uses it. */
static std::vector<pfHeadlessInput> *script = new std::vector<pfHeadlessInput>;
// Index of the current script entry. It starts at 0, and each pre-frame advances it.
static size_t scriptStep = 0;
static pfChannel *masterChan = nullptr;
static pfVec3 navRot;
static pfVec3 navTrans;

// Returns null when there is no script. A step past the end stays on the last entry: after three
// pre-frames, a one-entry script still reads entry 0.
static const pfHeadlessInput *currentInput()
{
    if (script->empty())
        return nullptr;
    return &(*script)[scriptStep < script->size() ? scriptStep : script->size() - 1];
}

/* The controller reads the current entry's valuators. */
static void readController()
{
    const pfHeadlessInput *in = currentInput();
    // The controller is cleared on every read, so with no script both valuators read 0 while
    // num_valuators is still 2.
    controller = PELD_CONTROLLER_ST{};
    controller.num_valuators = 2;
    if (in) {
        controller.valuator[0] = in->valuator[0];
        controller.valuator[1] = in->valuator[1];
    }
}

void peldReset()
{
    script->clear();
    scriptStep = 0;
    masterChan = nullptr;
    navRot = pfVec3();
    navTrans = pfVec3();
    PELDFar = 0.0f;
    readController();
}

// Setting a script restarts at entry 0 and reads the controller at once, so the first entry's
// valuators are visible before any pre-frame.
void pfHeadlessSetScript(const std::vector<pfHeadlessInput> &entries)
{
    *script = entries;
    scriptStep = 0;
    readController();
}

pfVec3 pfHeadlessNavRot()
{
    return navRot;
}

pfVec3 pfHeadlessNavTrans()
{
    return navTrans;
}

void pfPELDConfig(int *, char **, char **)
{
    pfJournalf("pfPELDConfig");
}

void pfPELDInitChannels()
{
    pfJournalf("pfPELDInitChannels");
    // The master channel is created only here, so pfPELDMasterChan returns null until this call.
    masterChan = new pfChannel;
}

pfChannel *pfPELDMasterChan()
{
    return masterChan;
}

void pfPELDPreFrame()
{
    pfJournalf("pfPELDPreFrame");
    // The step advances before the read, so the first pre-frame after setting a script moves to
    // entry 1.
    scriptStep++;
    readController();
}

void pfPELDPostFrame()
{
    pfJournalf("pfPELDPostFrame");
}

/* Journals call and reads point id of one table of the current entry
 * into out[3]. */
static void readPoint(const char *call, std::map<int, pfVec3> pfHeadlessInput::*table, int id, float *out)
{
    // The call is journaled even when nothing is read. With no script, or no such id, v stays as
    // it was default-constructed.
    pfJournalf("%s %d", call, id);
    const pfHeadlessInput *in = currentInput();
    pfVec3 v;
    if (in) {
        auto it = (in->*table).find(id);
        if (it != (in->*table).end())
            v = it->second;
    }
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
}

void PELDGetPosition(int id, float *out)
{
    readPoint("PELDGetPosition", &pfHeadlessInput::position, id, out);
}

void pfPELDGetPosition(int id, float *out)
{
    readPoint("pfPELDGetPosition", &pfHeadlessInput::position, id, out);
}

void pfPELDGetOrientation(int id, float *out)
{
    readPoint("pfPELDGetOrientation", &pfHeadlessInput::orientation, id, out);
}

void PELDGetVector(int id, float *out)
{
    readPoint("PELDGetVector", &pfHeadlessInput::vector, id, out);
}

void PELDNavRot(float angle, char axis)
{
    // Rotations add up, and adding 0.0f keeps a negative zero from being journaled as -0. z goes
    // to slot 0, x to slot 1 and y to slot 2, the order pfPELDDCSNavTransform passes to setRot.
    pfJournalf("PELDNavRot %g %c", angle + 0.0f, axis);
    if (axis == 'z')
        navRot[0] += angle;
    else if (axis == 'x')
        navRot[1] += angle;
    else if (axis == 'y')
        navRot[2] += angle;
}

void PELDNavTranslate(float x, float y, float z)
{
    // + 0: a negative zero reads as 0.
    pfJournalf("PELDNavTranslate %g %g %g", x + 0.0f, y + 0.0f, z + 0.0f);
    navTrans[0] += x;
    navTrans[1] += y;
    navTrans[2] += z;
}

void pfPELDDCSNavTransform(pfDCS *dcs)
{
    pfJournalf("pfPELDDCSNavTransform");
    if (!dcs)
        return;
    // Both the rotation and the translation are the running totals since the last reset.
    dcs->setRot(navRot[0], navRot[1], navRot[2]);
    dcs->setTrans(navTrans[0], navTrans[1], navTrans[2]);
}

int PELDgetbutton(int key)
{
    pfJournalf("PELDgetbutton %d", key);
    const pfHeadlessInput *in = currentInput();
    // A key counts as down only if the current entry lists it. With no script, every key reads 0.
    return in && in->keysDown.count(key) ? 1 : 0;
}

void PELDHalt()
{
    pfJournalf("PELDHalt");
}
