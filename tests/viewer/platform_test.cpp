// The headless layer: file lookup through the search path, the
// application traversal's visits per path, and traversal masks.
#include "standins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries in the search path are colon-separated and taken relative to the working directory;
// pfFindFile returns 1 and writes the path it found, or 0, and pfdLoadFile uses the same lookup
// but names its node after the name asked for.
TEST_F(ViewerTest, FilesAreFoundThroughTheSearchPath)
{
    makeFiles({"here.iv", "a/one.iv", "b/one.iv", "b/two.iv"});
    // A directory with a model's name, so the lookup must pass over it.
    mkdir(dir->file("a/dir.iv").c_str(), 0755);
    const std::string abs = dir->file("b/two.iv");
    struct Row {
        const char *name;
        const char *path;  // null: no path set
        std::string file;
        std::string found;  // empty: not found
    } rows[] = {
        {"no path: the working directory", nullptr, "here.iv", "here.iv"},
        {"no path: not found", nullptr, "one.iv", ""},
        {"first directory wins", "a:b", "one.iv", "a/one.iv"},
        {"later directory", "a/:b/", "two.iv", "b/two.iv"},
        {"empty entry is the working directory", "a::b", "here.iv", "here.iv"},
        {"a directory is no model", "a", "dir.iv", ""},
        {"absolute name ignores the path", "a", abs, abs},
        {"empty name", "a:b", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        pfFilePath(r.path);
        // Starts empty, so a miss that writes nothing compares equal to the row's "".
        char found[4096] = "";
        EXPECT_EQ(pfFindFile(r.file.c_str(), found, sizeof found), r.found.empty() ? 0 : 1);
        EXPECT_EQ(std::string(found), r.found);
        pfNode *model = pfdLoadFile(r.file.c_str());
        EXPECT_EQ(model != nullptr, !r.found.empty());
        if (model) {
            EXPECT_EQ(std::string(model->getName()), r.file);
        }
    }
    EXPECT_EQ(pfdLoadFile(nullptr), nullptr);
}

/* A node that counts its visits and records the path length. */
class CountingNode : public pfNode {
public:
    // Returning 1 makes the application traversal call app() on this node.
    int needsApp() override { return 1; }
    int app(pfTraverser *trav) override
    {
        // The path length counts the scene and the node itself: scene/a/b/leaf is 4.
        depths.push_back((int)trav->getPath().size());
        return PFTRAV_CONT;
    }
    std::vector<int> depths;
};

// The leaf has two parents and is visited once per path from the scene, in child order, so the a
// branch comes first.
TEST_F(ViewerTest, TraversalVisitsOncePerPath)
{
    pfScene *scene = new pfScene;
    pfGroup *a = new pfGroup, *b = new pfGroup;
    pfDCS *c = new pfDCS;
    CountingNode *leaf = new CountingNode;
    pfNode *quiet = new pfNode;
    scene->addChild(a);
    scene->addChild(c);
    a->addChild(b);
    b->addChild(leaf);
    c->addChild(leaf);
    c->addChild(quiet);
    EXPECT_EQ(leaf->getNumParents(), 2);
    pfChannel *chan = new pfChannel;
    chan->setScene(scene);

    pfFrame();
    EXPECT_EQ(leaf->depths, (std::vector<int>{4, 3}));  // scene/a/b/leaf, scene/c/leaf

    c->removeChild(leaf);
    leaf->depths.clear();
    pfFrame();
    EXPECT_EQ(leaf->depths, (std::vector<int>{4}));
    // c keeps only a plain node that needs no application visit, so c itself no longer reports
    // needing one.
    EXPECT_EQ(c->needsApp(), 0);
    EXPECT_EQ(leaf->getNumParents(), 1);
}

// Deleting a child removes it from every parent; deleting a parent removes it from each child's
// parent list and drops its reference, leaving kept with one parent and one reference.
TEST_F(ViewerTest, DeletingANodeUnlinksIt)
{
    pfGroup *parent = new pfGroup, *other = new pfGroup;
    pfNode *child = new pfNode, *kept = new pfNode;
    parent->addChild(child);
    parent->addChild(kept);
    other->addChild(child);
    other->addChild(kept);
    delete child;
    EXPECT_EQ(parent->getNumChildren(), 1);
    EXPECT_EQ(other->getChild(0), kept);
    delete parent;
    EXPECT_EQ(kept->getNumParents(), 1);
    EXPECT_EQ(kept->getParent(0), other);
    EXPECT_EQ(kept->getRef(), 1);
}

// SELF applies the operation to the node and DESCEND to its children; on the all-ones default,
// PF_OR with 0 changes nothing, PF_AND with 3 gives 3, and an unknown operation leaves both masks
// alone; the draw mask is never touched.
TEST_F(ViewerTest, TraversalMasks)
{
    struct Row {
        const char *name;
        unsigned int mask;
        int mode, op;
        unsigned int self, child;
    } rows[] = {
        {"set self and below", 8, PFTRAV_SELF | PFTRAV_DESCEND | PFTRAV_IS_CACHE, PF_SET, 8, 8},
        {"set self only", 8, PFTRAV_SELF, PF_SET, 8, 0xffffffffu},
        {"or with 0 keeps all", 0, PFTRAV_SELF | PFTRAV_DESCEND, PF_OR, 0xffffffffu, 0xffffffffu},
        {"and below only", 3, PFTRAV_DESCEND, PF_AND, 0xffffffffu, 3},
        {"unknown operation", 3, PFTRAV_SELF, 9, 0xffffffffu, 0xffffffffu},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        pfDCS *dcs = new pfDCS;
        pfNode *child = new pfNode;
        dcs->addChild(child);
        dcs->setTravMask(PFTRAV_ISECT, r.mask, r.mode, r.op);
        EXPECT_EQ(dcs->getTravMask(PFTRAV_ISECT), r.self);
        EXPECT_EQ(child->getTravMask(PFTRAV_ISECT), r.child);
        EXPECT_EQ(dcs->getTravMask(PFTRAV_DRAW), 0xffffffffu);
    }
}

}  // namespace
