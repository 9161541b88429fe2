/*
 * Redirects descriptor 1 or 2 into a temporary file while a CaptureFd lives, so printf and write
 * output alike land there. finish restores the descriptor, reads the file back and unlinks it. The
 * destructor calls finish.
 */
#include "capture.h"
#include "quoral_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qtest {

CaptureFd::CaptureFd(int fd) : fd_(fd)
{
    // Flushing first keeps text buffered before construction out of the capture.
    fflush(fd == 1 ? stdout : stderr);
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quoral-capture-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int f = mkstemp(buf.data());
    // On mkstemp failure nothing is redirected; path_ stays empty, so finish and sofar return
    // empty text.
    if (f < 0)
        return;
    path_ = buf.data();
    saved_ = dup(fd_);
    dup2(f, fd_);
    close(f);
}

std::string CaptureFd::finish()
{
    // Later calls return the cached text.
    if (done_)
        return text_;
    done_ = true;
    fflush(fd_ == 1 ? stdout : stderr);
    if (saved_ >= 0) {
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    if (!path_.empty()) {
        text_ = readFile(path_);
        unlink(path_.c_str());
    }
    return text_;
}

std::string CaptureFd::sofar() const
{
    if (done_)
        return text_;
    fflush(fd_ == 1 ? stdout : stderr);
    return path_.empty() ? std::string() : readFile(path_);
}

CaptureFd::~CaptureFd()
{
    finish();
}

}  // namespace qtest
