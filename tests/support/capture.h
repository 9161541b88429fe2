/*
 * capture.h: captures what the code under test writes to standard output
 * or standard error (file descriptor level, so printf and write alike).
 */
#ifndef QUORAL_TEST_CAPTURE_H
#define QUORAL_TEST_CAPTURE_H

#include <string>

namespace qtest {

class CaptureFd {
public:
    explicit CaptureFd(int fd);  // 1 or 2
    ~CaptureFd();
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;
    /* Stops capturing and returns everything written since construction. */
    std::string finish();
    /* What was written so far, capturing on. */
    std::string sofar() const;

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

}  // namespace qtest

#endif
