/*
 * pf.cpp: start-up, frames, the search path, the loaders and the journal.
 */
#include "pf.h"

#include "pfHeadless.h"
#include "pfInternal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

/* The layer's state: one frame thread uses it. */
static std::vector<std::string> *journal = new std::vector<std::string>;
static std::string *searchPath = nullptr;  // null: no path set
static int frameCount = 0;
static int exited = 0;

void pfJournalf(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts the line to 511 characters plus the terminator, so an overlong line is
    // truncated rather than overflowing the buffer.
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    journal->push_back(line);
}

int pfInit()
{
    pfJournalf("pfInit");
    // Each init registers its bases first through pfRegisterType, and a second call returns at
    // once, so neither the order of these calls nor a repeated pfInit changes the types.
    pfNode::init();
    pfGroup::init();
    pfScene::init();
    pfDCS::init();
    pfLightSource::init();
    pfText::init();
    pfString::init();
    pfFont::init();
    pfGeoState::init();
    pfChannel::init();
    return 1;
}

int pfConfig()
{
    pfJournalf("pfConfig");
    return 1;
}

int pfSync()
{
    pfJournalf("pfSync");
    return 1;
}

int pfFrame()
{
    pfJournalf("pfFrame");
    // A copy: an app may make channels.
    std::vector<pfChannel *> channels = pfChannelList();
    for (pfChannel *chan : channels) {
        // A fresh traverser per channel, so each scene is walked from an empty path; a channel
        // with no scene gives a null root, which visit passes over.
        pfTraverser trav;
        trav.visit(chan->getScene());
    }
    frameCount++;
    return 1;
}

void pfExit()
{
    pfJournalf("pfExit");
    exited = 1;
}

void pfFilePath(const char *path)
{
    // Deleting first keeps at most one owned copy; a null path leaves searchPath null, which
    // pfFindFile reads as the working directory only.
    delete searchPath;
    searchPath = path ? new std::string(path) : nullptr;
}

const char *pfGetFilePath()
{
    return searchPath ? searchPath->c_str() : nullptr;
}

static bool isReadableFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

static int copyFound(const std::string &path, char *found, int size)
{
    // The path needs its length plus one byte for the terminator: a 9-character path needs size 10
    // or more. A file that exists still gives 0 when found is null or too small.
    if (!found || size <= 0 || path.size() >= (size_t)size)
        return 0;
    memcpy(found, path.c_str(), path.size() + 1);
    return 1;
}

int pfFindFile(const char *name, char *found, int size)
{
    if (!name || !*name)
        return 0;
    // Absolute names, and any name when no path is set, are tried as given, so a relative name
    // resolves against the working directory.
    if (name[0] == '/' || !searchPath)
        return isReadableFile(name) ? copyFound(name, found, size) : 0;
    size_t start = 0;
    for (;;) {
        size_t end = searchPath->find(':', start);
        std::string dir = searchPath->substr(start, end == std::string::npos ? std::string::npos : end - start);
        // For path "a:/b/:" and name "m", the loop tries "a/m", then "/b/m" with no doubled slash,
        // then "m" for the empty last entry, and answers 0 after that.
        std::string path = dir.empty() ? name : dir + (dir.back() == '/' ? "" : "/") + name;
        if (isReadableFile(path))
            return copyFound(path, found, size);
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

pfNode *pfdLoadFile(const char *name)
{
    pfJournalf("pfdLoadFile %s", name ? name : "(null)");
    char path[4096];
    if (!pfFindFile(name, path, sizeof path))
        return nullptr;
    // The group takes the name as passed, not the resolved path, and starts with no references.
    pfGroup *model = new pfGroup;
    model->setName(name);
    return model;
}

pfFont *pfdLoadFont_type1(const char *name, int style)
{
    return name ? new pfFont(name, style) : nullptr;
}

void pfHeadlessReset()
{
    journal->clear();
    pfFilePath(nullptr);
    // The list is emptied without deleting the channels in it.
    pfChannelList().clear();
    frameCount = 0;
    exited = 0;
    peldReset();
}

const std::vector<std::string> &pfHeadlessJournal()
{
    return *journal;
}

void pfHeadlessClearJournal()
{
    journal->clear();
}

void pfHeadlessNote(const std::string &line)
{
    journal->push_back(line);
}

int pfHeadlessFrameCount()
{
    return frameCount;
}

int pfHeadlessExited()
{
    return exited;
}
