/*
 * Implements the helpers that quoral_test.h declares: a temporary directory deleted with its
 * contents, whole-file reads and writes, a child program driven through two pipes, and readers of
 * /proc for one process's memory figures, stop state and open descriptors. Program forks in its
 * constructor; readLine gathers the child's output bytes in pending_ and hands out whole lines
 * against a steady-clock deadline, while waitForLine and readAll loop over it and every returned
 * line is also kept in lines_. wait, kill and the destructor share reaped_ and status_, so the
 * child is reaped only once and the destructor kills only a child not yet reaped. The /proc
 * helpers return -1 or a placeholder text when the process's entries cannot be read.
 */
#include "quoral_test.h"

#include "plait.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace qtest {

std::chrono::milliseconds peerWait()
{
    return std::chrono::milliseconds(plait_peer_wait_ms());
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the trailing six X's with a unique suffix; an unset or empty TMPDIR falls
    // back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quoral-test-XXXXXX";
    // mkdtemp writes into its argument, so it gets a mutable, NUL-terminated copy instead of the
    // string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure path_ stays empty: path() then returns "" and the destructor deletes nothing.
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir()
{
    if (!path_.empty())
        removeTree(path_);
}

std::string TempDir::file(const std::string &relative) const
{
    return path_ + "/" + relative;
}

void removeTree(const std::string &path)
{
    struct stat st;
    // lstat rather than stat, so a symbolic link is unlinked itself and never followed into its
    // target's tree; a path that does not exist is simply ignored.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Owner permissions are restored first, so a directory a test made unreadable or
        // unwritable can still be listed and emptied.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                removeTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        // Runs after the entries are removed, because rmdir only removes an empty directory.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string readFile(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    // ok only tells whether the file could be opened; an unopened stream gives no characters, so
    // the result is then "".
    if (ok)
        *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    // trunc replaces any earlier content; a failed open or write is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

Program::Program(const std::string &path, const std::vector<std::string> &args,
                 const std::string &cwd, const std::vector<std::string> &env, bool mergeStderr)
{
    // outPipe carries the child's standard output (and standard error when merged) to the parent;
    // inPipe carries the parent's writes to the child's standard input.
    int outPipe[2], inPipe[2];
    if (pipe(outPipe) != 0)
        return;
    if (pipe(inPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        if (mergeStderr)
            dup2(outPipe[1], 2);
        // All four originals are closed after dup2: a child that kept inPipe's write end open
        // would never see end of input after closeInput().
        close(inPipe[0]);
        close(inPipe[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        // putenv keeps the pointer it is given, so each entry is copied with strdup; an entry
        // whose name already exists replaces that variable.
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        // The test binary ignores SIGPIPE, and an ignored signal stays ignored across exec, so the
        // program's default is restored here.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes the child's ends, so that end of file on out_ comes once the child's side
    // of the pipe is closed.
    close(outPipe[1]);
    close(inPipe[0]);
    out_ = outPipe[0];
    in_ = inPipe[1];
    // When fork failed, pid_ is negative: the parent's ends are closed too and started() is false.
    if (pid_ < 0) {
        close(out_);
        close(in_);
        out_ = in_ = -1;
    }
}

Program::~Program()
{
    // kill() sends the signal and also reaps, so no zombie outlives the Program.
    if (pid_ > 0 && !reaped_)
        kill(SIGKILL);
    if (out_ >= 0)
        close(out_);
    if (in_ >= 0)
        close(in_);
}

// A line already complete in pending_ is returned before any new read; more output is only read
// while no newline is buffered.
bool Program::readLine(std::string *line, Clock::time_point deadline)
{
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            lines_.push_back(*line);
            return true;
        }
        if (out_ < 0)
            return false;
        // The time left is recomputed on each pass, so a run of partial chunks never stretches the
        // wait past deadline; duration_cast truncates, so less than 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 is the poll timeout; other errors end the read as well.
        if (r <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of output or a read error closes out_ for good; a last line without a newline is
        // still returned once, so output "a\nb" yields "a", then "b", then false.
        if (n <= 0) {
            close(out_);
            out_ = -1;
            if (!pending_.empty()) {
                *line = pending_;
                pending_.clear();
                lines_.push_back(*line);
                return true;
            }
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string Program::waitForLine(const std::string &needle, std::chrono::milliseconds limit)
{
    Clock::time_point deadline = Clock::now() + limit;
    std::string line;
    // Lines that do not match are consumed here but stay in lines_; the next call starts after the
    // matching line.
    while (readLine(&line, deadline)) {
        if (line.find(needle) != std::string::npos)
            return line;
    }
    return "";
}

std::string Program::readAll(std::chrono::milliseconds limit)
{
    Clock::time_point deadline = Clock::now() + limit;
    std::string all, line;
    // Every line gets a "\n" back, the unterminated last one too; at the deadline the text
    // gathered so far is returned.
    while (readLine(&line, deadline))
        all += line + "\n";
    return all;
}

bool Program::send(const std::string &text)
{
    if (in_ < 0)
        return false;
    size_t done = 0;
    // Loops because write may take only part of the text; a closed pipe gives an error here and
    // not SIGPIPE, since the test binary ignores that signal.
    while (done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Program::closeInput()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

int Program::wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    if (reaped_)
        return status_;
    // Polls with WNOHANG every 10 ms instead of blocking, so the limit can be enforced.
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        // r < 0: no such child of this process, for example when it has already been reaped.
        if (r < 0)
            return -1;
        // At the limit the program is killed and reaped but -1 is returned; a later wait() returns
        // the stored status of that kill.
        if (Clock::now() >= deadline) {
            kill(SIGKILL);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Program::kill(int sig)
{
    if (pid_ <= 0 || reaped_)
        return;
    ::kill(pid_, sig);
    int status = 0;
    // waitpid without WNOHANG blocks until the program exits, so this returns only once sig, or
    // something after it, has ended the program.
    if (waitpid(pid_, &status, 0) == pid_) {
        reaped_ = true;
        status_ = status;
    }
}

std::string programPath(const std::string &name)
{
    return std::string(QUORAL_PROGRAM_DIR) + "/" + name;
}

long statusKb(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// Polls /proc/PID/stat until the state shows T or t; an unreadable or unparseable stat (the
// process is gone) also returns, and after 5 s the function returns without telling the caller.
void stopProcess(pid_t pid)
{
    kill(pid, SIGSTOP);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter is the first field after the last ')', because the command name inside
        // the parentheses may itself contain ')' or spaces.
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'T' ||
            text[close + 2] == 't')
            return;
        std::this_thread::yield();
    }
}

int openFds(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

namespace {

/* "a.b.c.d:port" of an address of /proc/net/tcp ("0100007F:1F90"). */
std::string procTcpAddress(const std::string &field)
{
    unsigned a = 0, port = 0;
    if (sscanf(field.c_str(), "%8X:%X", &a, &port) != 2)
        return field;
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff,
             a >> 24, port);
    return text;
}

}  // namespace

std::string describeFds(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    /* inode -> "local -> remote, state" of the TCP sockets */
    std::map<std::string, std::string> tcp;
    // /proc/PID/net/tcp lists only IPv4 sockets; any other socket is shown by its link target
    // alone.
    std::istringstream table(readFile(proc + "/net/tcp"));
    std::string line;
    // Skips the column-heading line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The tenth column is the inode that a socket descriptor's link names; lines with fewer
        // columns are skipped.
        if (in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)
            tcp[inode] = procTcpAddress(local) + " -> " + procTcpAddress(remote) + ", state " +
                         state + ", queues " + queues;
    }
    std::string out;
    DIR *d = opendir((proc + "/fd").c_str());
    // The TCP table has already been read, but without the descriptor directory there is nothing
    // to list.
    if (!d)
        return "(descriptors not listed)";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256];
        // readlink does not add a NUL, so only its returned length is used; targets longer than
        // 255 bytes are cut.
        ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        std::string what = n > 0 ? std::string(target, (size_t)n) : "?";
        if (what.rfind("socket:[", 0) == 0) {
            // Strips "socket:[" (8 characters) and the closing "]": "socket:[4711]", 13 long,
            // gives substr(8, 4) = "4711".
            auto found = tcp.find(what.substr(8, what.size() - 9));
            if (found != tcp.end())
                what += " tcp " + found->second;
        }
        out += std::string(e->d_name) + ": " + what + "\n";
    }
    closedir(d);
    return out;
}

}  // namespace qtest
