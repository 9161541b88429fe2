// Stand-ins for the rest of the viewer, and the viewer tests' fixture.
#include "standins.h"

#include "tsm_navigate.h"
#include "tsm_perf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

// Start-up fills the slot table; reset sets every entry back to null.
pfDCS *g_listOfModelDCS[TSM_MODEL_SLOTS];
pfGroup *g_tsmAvatarDCS = nullptr;
QUORALst_avatarManager_c *g_tsmAvatarManager = nullptr;

pfType *wFlatRadar::classType_ = nullptr;

// Calling init twice is harmless. pfDCS is initialised first so that its type exists before
// wFlatRadar's type derives from it.
void wFlatRadar::init()
{
    if (classType_)
        return;
    pfDCS::init();
    classType_ = new pfType(pfDCS::getClassType(), "wFlatRadar");
}

// The type set here is the one init registered, so init has to run before the first wFlatRadar is
// built.
wFlatRadar::wFlatRadar()
{
    setType(classType_);
}

// This function, like the others after it, only journals its name, so a test can check that the
// viewer called it and in what order.
void tsmCheckForNewObjectsToLoad()
{
    pfHeadlessNote("tsmCheckForNewObjectsToLoad");
}

void tsmCheckForNewAvatars()
{
    pfHeadlessNote("tsmCheckForNewAvatars");
}

void tsmSendSelfAvatarTracker()
{
    pfHeadlessNote("tsmSendSelfAvatarTracker");
}

// The note tells the viewer's own scene apart from any other pointer, null included.
void tsmHandleSelectAndMove(pfScene *scene)
{
    pfHeadlessNote(scene && scene == g_tsmScene ? "tsmHandleSelectAndMove g_tsmScene"
                                                : "tsmHandleSelectAndMove other");
}

void tsmSaveModelMetaDataStates()
{
    pfHeadlessNote("tsmSaveModelMetaDataStates");
}

void tsmAvatarExit()
{
    pfHeadlessNote("tsmAvatarExit");
}

void ViewerTest::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The starting directory is saved so TearDown can return to it, since every reset changes into
    // a new temporary directory.
    savedCwd = cwd;
    reset();
}

void ViewerTest::reset()
{
    std::unique_ptr<qtest::TempDir> fresh(new qtest::TempDir);
    ASSERT_EQ(chdir(fresh->path().c_str()), 0);
    // The process changes into the new directory before it is stored, so the previous directory is
    // dropped only after the process has left it.
    dir = std::move(fresh);
    pfHeadlessReset();

    // Looping over the globals' addresses lets the loop set each global to null.
    for (pfDCS **global : {&g_tsmMainGroup, &g_tsmTextDCS, &g_tsmFlatRadarDCS, &g_tsmMicDCS, &g_modelDCS,
                           &g_sphereDCS, &g_arrowDCS, &g_selectedDCS, &g_tsmWandDCS})
        *global = nullptr;
    g_tsmScene = nullptr;
    g_tsmBullet = g_tsmBadBullet = nullptr;
    g_tsmPartList = nullptr;
    g_tsmFlatRadar = nullptr;
    g_tsmObjectCount = 0;
    g_tsmCurrentPeldTurn = 0.0f;
    for (pfDCS *&slot : g_listOfModelDCS)
        slot = nullptr;

    // A new empty dictionary, so no avatar outlives a row.
    avatars.reset(new _ostrelDict<QUORALst_baseAvatar_c *, long>(1021));
    manager.avatars = avatars.get();
    g_tsmAvatarManager = &manager;
    g_tsmAvatarDCS = new pfGroup;
}

void ViewerTest::TearDown()
{
    // These two globals point at fixture members, so they are cleared before the fixture goes
    // away.
    g_tsmAvatarManager = nullptr;
    g_tsmAvatarDCS = nullptr;
    EXPECT_EQ(chdir(savedCwd.c_str()), 0);
}

void ViewerTest::makeFiles(const std::vector<std::string> &paths)
{
    for (const std::string &p : paths) {
        size_t slash = p.rfind('/');
        // Only the part before the last slash is created, one level deep, which is enough for
        // "TESMO_MODELS/x.iv". If that directory already exists, mkdir's failure is ignored.
        if (slash != std::string::npos)
            mkdir(dir->file(p.substr(0, slash)).c_str(), 0755);
        qtest::writeFile(dir->file(p), "model\n");
    }
}

const std::vector<std::string> &ViewerTest::modelFiles()
{
    static const std::vector<std::string> files = {
        "TESMO_MODELS/mic.iv",    "zenkoffice.pfb",        "TESMO_MODELS/twirl.iv",
        "TESMO_MODELS/sphere.iv", "TESMO_MODELS/arrow.iv", "TESMO_MODELS/box.iv",
        "TESMO_MODELS/tesmo.iv",  "TESMO_MODELS/hand.iv",
    };
    return files;
}

void ViewerTest::startViewer()
{
    // Static storage keeps argv valid after the call returns.
    static char program[] = "viewer";
    static char *args[] = {program, nullptr};
    int argc = 1;
    char **argv = args;
    tsmPerformerInit(&argc, &argv);
}

void ViewerTest::addAvatar(long id, const char *name, pfVec3 at, bool listed)
{
    pfGroup *node = new pfGroup;
    // The node is named by the id in decimal, which is how removeAvatar finds it.
    node->setName(std::to_string(id).c_str());
    g_tsmAvatarDCS->addChild(node);
    if (!listed)
        return;
    const char *kept = nullptr;
    if (name) {
        // A deque keeps earlier strings in place as more are pushed, so the c_str pointers it
        // hands out stay valid. A null name stays null.
        nameStore.push_back(name);
        kept = nameStore.back().c_str();
    }
    // The dictionary keeps the address of back(), which a deque does not move on later push_back
    // calls.
    avatarStore.push_back(QUORALst_baseAvatar_c{{at[0], at[1], at[2]}, kept});
    avatars->enter(id, &avatarStore.back());
}

void ViewerTest::removeAvatar(long id)
{
    std::string name = std::to_string(id);
    // Only the first node with this name is removed. The dictionary entry is removed even if no
    // node matched.
    for (int i = 0; i < g_tsmAvatarDCS->getNumChildren(); i++) {
        pfNode *node = g_tsmAvatarDCS->getChild(i);
        if (node->getName() && name == node->getName()) {
            g_tsmAvatarDCS->removeChild(node);
            break;
        }
    }
    avatars->remove(id);
}

pfHeadlessInput ViewerTest::positions(const std::vector<std::pair<int, pfVec3>> &points)
{
    pfHeadlessInput in;
    for (const auto &p : points)
        in.position[p.first] = p.second;
    return in;
}

std::vector<std::string> journalLines(const std::string &prefix)
{
    std::vector<std::string> lines;
    for (const std::string &line : pfHeadlessJournal())
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

std::string vec(const pfVec3 &v)
{
    char text[96];
    // %g keeps the text short: 0.2 reads "0.2" and 90 reads "90".
    snprintf(text, sizeof text, "(%g,%g,%g)", v[0], v[1], v[2]);
    return text;
}
