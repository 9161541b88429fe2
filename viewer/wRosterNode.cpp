/*
 * wRosterNode.cpp: the participant list.
 */
#include "wRosterNode.h"

#include "peld.h"
#include "qorl_debug.h"
#include "tsm_viewer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Null until init; getClassType returns null before then.
pfType *wRosterNode::classType_ = nullptr;
// The first line made by any list sits at z -1, the next at -2, and so on; nothing resets it.
float wRosterNode::y_offset = -1.0f;

/* Line texts hold at most this many characters. */
static const int LINE_CHARS = 31;

void wRosterNode::init()
{
    if (classType_)
        return;
    // The base type is registered first, so the parent passed to pfType exists.
    pfDCS::init();
    classType_ = new pfType(pfDCS::getClassType(), "wRosterNode");
}

wRosterNode::wRosterNode()
    : titleDCS(nullptr), lineDCS(nullptr), lineText(nullptr), lineString(nullptr), titleText(nullptr),
      active(0), world(nullptr), font(nullptr)
{
    pfFilePath("./:/usr/share/Performer/data");
    font = pfdLoadFont_type1("Times-Elfin", 2);
    active = 1;

    titleDCS = new pfDCS;
    titleDCS->setName("Title ");
    qorlPrintf("%s\n", titleDCS->getName());

    char name[32];
    snprintf(name, sizeof name, "List %d", 1);
    setName(name);
    qorlPrintf("%s\n", getName());

    setTravMask(0, 8, 0xb0, 1);

    titleText = new pfText;
    pfString *title = new pfString;
    title->setFont(font);
    title->setMode(10, 11);
    title->setColor(0.0f, 0.0f, 1.0f, 1.0f);
    title->setString("Participant List");
    title->flatten();
    titleText->addString(title);
    titleDCS->addChild(titleText);
    // The title is child 0, so participant lines start at child 1.
    addChild(titleDCS);

    // This scale applies to the title and every line; a line's own 0.65 makes it 0.13 overall.
    setScale(0.2f, 0.2f, 0.2f);
}

wRosterNode::~wRosterNode()
{
}

int wRosterNode::needsApp()
{
    return 1;
}

/* The text before the first blank, leading blanks skipped. */
static std::string firstWord(const char *name)
{
    // A null name gives "", and "  Ann Lee" gives "Ann".
    if (!name)
        return "";
    while (*name == ' ')
        name++;
    const char *end = name;
    while (*end && *end != ' ')
        end++;
    return std::string(name, end);
}

/* The line of the avatar that child names, from its name and its distance
 * to p, cut to size - 1 characters; false when there is none (no node, no
 * name, no dictionary, unknown id).  The avatar layer replaces avatars from
 * its own threads under the dictionary's mutex (tsm_viewer.h), so the
 * lookup and every read of the avatar found stay under it. */
static bool avatarLine(wRosterNode *list, pfNode *child, pfVec3 p, char *line, size_t size)
{
    const char *name = child ? child->getName() : nullptr;
    _ostrelDict<QUORALst_baseAvatar_c *, long> *avatars = g_tsmAvatarManager ? g_tsmAvatarManager->avatars : nullptr;
    if (!name || !avatars)
        return false;
    // A name with no leading number parses as id 0 and is looked up as such.
    long id = strtol(name, nullptr, 10);
    // The guard lasts to the end of the function, covering the lookup, the position read and the
    // name copy; after snprintf the line no longer refers to the avatar.
    qorlLockGuard guard(&avatars->mutex);
    QUORALst_baseAvatar_c *avatar = nullptr;
    if (!avatars->find(id, avatar) || !avatar)
        return false;
    pfVec3 at(avatar->position[0], avatar->position[1], avatar->position[2]);
    // Longer texts are cut to size - 1 characters; an avatar named "Ann" at distance 3 gives "Ann
    // 3.00".
    snprintf(line, size, "%s %5.2f", firstWord(avatar->name).c_str(), list->getDistance(at, p));
    return true;
}

/* The string of line node, or null when node is no line. */
static pfString *lineStringOf(pfNode *node)
{
    // The type checks come before each cast. The title DCS also passes them and yields the title
    // string, which is why callers start at child 1.
    if (!node || !node->isOfType(pfGroup::getClassType()))
        return nullptr;
    pfNode *text = static_cast<pfGroup *>(node)->getChild(0);
    if (!text || !text->isOfType(pfText::getClassType()))
        return nullptr;
    return static_cast<pfText *>(text)->getString(0);
}

void wRosterNode::showLine(int k, const char *line)
{
    // An existing child is reused. Callers raise k by one from 1, so otherwise k equals the child
    // count and a new line is appended.
    if (k < getNumChildren()) {
        pfString *string = lineStringOf(getChild(k));
        if (string)
            string->setString(line);
        return;
    }
    pfDCS *dcs = new pfDCS;
    dcs->setName("Name");
    qorlPrintf("%s\n", dcs->getName());
    pfString *string = new pfString;
    string->setFont(font);
    string->setColor(0.0f, 1.0f, 0.0f, 0.0f);
    string->setString(line);
    pfText *text = new pfText;
    text->addString(string);
    dcs->addChild(text);
    dcs->setScale(0.65f, 0.65f, 0.65f);
    dcs->setTrans(0.0f, 0.0f, y_offset);
    addChild(dcs);
    y_offset -= 1.0f;
    // These fields record only the most recent line made.
    lineDCS = dcs;
    lineText = text;
    lineString = string;
}

int wRosterNode::app(pfTraverser *trav)
{
    // Inactive lists skip the refresh; the constructor sets active to 1.
    if (!active)
        return pfSCS::app(trav);
    int n = g_tsmAvatarDCS ? g_tsmAvatarDCS->getNumChildren() : 0;
    pfVec3 p;
    // Point 29 is read only when there are avatar nodes; otherwise p stays zero and is not used.
    if (n > 0)
        PELDGetPosition(29, p.vec);
    int shown = 0;
    for (int i = 0; i < n; i++) {
        char line[LINE_CHARS + 1];
        if (!avatarLine(this, g_tsmAvatarDCS->getChild(i), p, line, sizeof line))
            continue;
        shown++;
        showLine(shown, line);
    }
    // Lines past the last one shown are blanked and kept, not removed.
    for (int k = shown + 1; k < getNumChildren(); k++)
        showLine(k, "");
    return pfSCS::app(trav);
}

void wRosterNode::setWorld(pfNode *node)
{
    world = node;
}

int wRosterNode::isActive()
{
    return active;
}

// With a = (0, 0, 0) and b = (3, 4, 0), the sum is 25 and the result is 5.
double wRosterNode::getDistance(pfVec3 a, pfVec3 b)
{
    double sum = 0.0;
    for (int i = 0; i < 3; i++) {
        float d = b[i] - a[i];
        sum += (double)d * (double)d;
    }
    return sqrt(sum);
}

void wRosterNode::HandleNameIsect()
{
    int count = getNumChildren();
    qorlPrintf("numNames is: %d\n", count);
    pfVec3 w;
    PELDGetPosition(2, w.vec);
    // Starts at 1 to skip the title; every line is recolored on each call.
    for (int i = 1; i < count; i++) {
        pfNode *child = getChild(i);
        pfString *string = lineStringOf(child);
        if (!string)
            continue;
        const char *name = child->getName();
        qorlPrintf("child i is: %s\n", name ? name : "");
        qorlPrintf("string is: %s\n", string->getString());
        qorlPrintf("wand: (%f, %f, %f)\n", w[0], w[1], w[2]);
        pfBox box;
        string->getBBox(&box);
        // Grows the text box to include the point (0, 0.5, 0.2) before the test against display
        // point 2.
        box.extendBy(pfVec3(0.0f, 0.5f, 0.2f));
        qorlPrintf("bbox min x: (%f)\n", box.min[0]);
        qorlPrintf("bbox min z: (%f)\n", box.min[1]);
        qorlPrintf("bbox min y: (%f)\n", box.min[2]);
        qorlPrintf("bbox max x: (%f)\n", box.max[0]);
        qorlPrintf("bbox max z: (%f)\n", box.max[1]);
        qorlPrintf("bbox max y: (%f)\n", box.max[2]);
        // A line turns red when the box holds point 2; otherwise it returns to green.
        if (box.contains(w)) {
            qorlPrintf("setting color...\n");
            string->setColor(1.0f, 0.0f, 0.0f, 0.0f);
        } else {
            string->setColor(0.0f, 1.0f, 0.0f, 0.0f);
        }
    }
}
