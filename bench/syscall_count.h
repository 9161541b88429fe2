/*
 * syscall_count.h: counts the system calls that the runtime makes for
 * waiting and for moving bytes, in the benchmark program that includes it
 * (once, first, before any system header).
 *
 * The runtime is linked into the benchmark, so its calls of select, poll,
 * epoll_wait, epoll_ctl, read, write, send, sendmsg, writev, accept and
 * sched_yield reach the wrappers below, which count and then call the C
 * library.  Calls that the C library makes inside other functions (the
 * futex calls of mutexes and conditions among them) are not seen.  A program reads the counter
 * before and after a case and divides by the messages of the case.
 */
#ifndef BENCH_SYSCALL_COUNT_H
#define BENCH_SYSCALL_COUNT_H

/* The wrappers must be the plain functions, not checked inline variants. */
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace bench {

inline std::atomic<unsigned long> &syscallCounter()
{
    static std::atomic<unsigned long> calls(0);
    return calls;
}

/* The counted calls so far, in this process. */
inline unsigned long syscallsSoFar()
{
    return syscallCounter().load(std::memory_order_relaxed);
}

/* The C library's own function of that name. */
template <typename F>
F nextFunction(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == nullptr)
        _exit(127);
    return reinterpret_cast<F>(f);
}

}  // namespace bench

#define BENCH_COUNTED(name, type, args, pass)                                              \
    extern "C" type name args                                                              \
    {                                                                                      \
        static auto real = bench::nextFunction<type(*) args>(#name);                       \
        bench::syscallCounter().fetch_add(1, std::memory_order_relaxed);                   \
        return real pass;                                                                  \
    }

BENCH_COUNTED(select, int, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t),
              (n, r, w, e, t))
BENCH_COUNTED(poll, int, (struct pollfd *fds, nfds_t n, int timeout), (fds, n, timeout))
BENCH_COUNTED(epoll_wait, int, (int set, struct epoll_event *events, int n, int timeout),
              (set, events, n, timeout))
BENCH_COUNTED(epoll_ctl, int, (int set, int op, int fd, struct epoll_event *event),
              (set, op, fd, event))
BENCH_COUNTED(read, ssize_t, (int fd, void *buf, size_t n), (fd, buf, n))
BENCH_COUNTED(write, ssize_t, (int fd, const void *buf, size_t n), (fd, buf, n))
BENCH_COUNTED(send, ssize_t, (int fd, const void *buf, size_t n, int flags), (fd, buf, n, flags))
BENCH_COUNTED(sendmsg, ssize_t, (int fd, const struct msghdr *msg, int flags), (fd, msg, flags))
BENCH_COUNTED(writev, ssize_t, (int fd, const struct iovec *iov, int n), (fd, iov, n))
BENCH_COUNTED(accept, int, (int fd, struct sockaddr *a, socklen_t *len), (fd, a, len))

extern "C" int sched_yield(void) noexcept
{
    static auto real = bench::nextFunction<int (*)(void)>("sched_yield");
    bench::syscallCounter().fetch_add(1, std::memory_order_relaxed);
    return real();
}

#undef BENCH_COUNTED

#endif
