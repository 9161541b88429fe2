/*
 * pfTraverser.h: the application traversal.  It visits a node once per
 * path that reaches it, calling its app when its needsApp is non-zero.
 */
#ifndef PFTRAVERSER_H
#define PFTRAVERSER_H

#include <vector>

class pfNode;

/* Traversal results of app. */
enum { PFTRAV_CONT = 0, PFTRAV_PRUNE = 1, PFTRAV_TERM = 2 };

class pfTraverser {
public:
    /* The node being visited (the end of the path), or null. */
    pfNode *getNode() const { return path_.empty() ? nullptr : path_.back(); }
    /* The path from the root to the node being visited. */
    const std::vector<pfNode *> &getPath() const { return path_; }

    /* Visits node below the current path: calls its app when it needs the
     * traversal; answers the app's result (PFTRAV_CONT when not called). */
    int visit(pfNode *node);

private:
    std::vector<pfNode *> path_;
};

#endif
