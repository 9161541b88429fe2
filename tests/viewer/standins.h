/*
 * standins.h: stand-ins for the rest of the shared-world viewer (avatar
 * layer, object loader, radar node, selection code), and the fixture that
 * every viewer test starts from.
 *
 * The stand-in functions note their calls in the headless journal.  The
 * fixture works in a fresh temporary directory, puts the headless layer
 * and the viewer's globals back as at process start, and offers an avatar
 * layer: avatar nodes under g_tsmAvatarDCS, avatars in the manager's
 * dictionary.
 */
#ifndef VIEWER_STANDINS_H
#define VIEWER_STANDINS_H

#include "pfHeadless.h"
#include "quoral_test.h"
#include "tsm_viewer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    /* A fresh working directory, layer and globals (for each row of a
     * table that builds a viewer). */
    void reset();

    /* Empty files at these paths under the working directory. */
    void makeFiles(const std::vector<std::string> &paths);
    /* The fixed models and the microphone. */
    static const std::vector<std::string> &modelFiles();
    /* tsmPerformerInit as the main program calls it. */
    void startViewer();

    /* A node named id under g_tsmAvatarDCS; with listed, an avatar of that
     * id in the dictionary. */
    void addAvatar(long id, const char *name, pfVec3 at, bool listed = true);
    /* Drops the node and the dictionary entry of id. */
    void removeAvatar(long id);
    /* One display script entry with the given positions. */
    static pfHeadlessInput positions(const std::vector<std::pair<int, pfVec3>> &points);

    std::unique_ptr<qtest::TempDir> dir;
    std::string savedCwd;
    std::unique_ptr<_ostrelDict<QUORALst_baseAvatar_c *, long>> avatars;
    QUORALst_avatarManager_c manager{};
    std::deque<QUORALst_baseAvatar_c> avatarStore;
    std::deque<std::string> nameStore;
};

/* "(x,y,z)" with %g. */
std::string vec(const pfVec3 &v);

/* The journal lines that start with prefix. */
std::vector<std::string> journalLines(const std::string &prefix = "");

#endif
