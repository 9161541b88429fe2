/*
 * scorbel: copies standard input to standard output and puts a backslash in
 * front of every underscore that does not follow a backslash of the input.
 *
 * Reads and writes byte by byte through standard I/O, so any input (binary,
 * long lines, no final newline) streams in constant memory.  Ends with
 * status 0; when standard input cannot be read or standard output cannot
 * be written (closed pipe, full disk) it prints a message on standard error
 * and ends with status 1.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

int writeFailed(int err)
{
    fprintf(stderr, "scorbel: cannot write standard output: %s\n", strerror(err));
    return 1;
}

}  // namespace

int main()
{
    /* A closed pipe must show as a failed write, not end the program. */
    signal(SIGPIPE, SIG_IGN);

    int previous = 0;
    int c;
    while ((c = getc_unlocked(stdin)) != EOF) {
        if (c == '_' && previous != '\\' && putc_unlocked('\\', stdout) == EOF)
            return writeFailed(errno);
        if (putc_unlocked(c, stdout) == EOF)
            return writeFailed(errno);
        previous = c;
    }
    if (ferror(stdin)) {
        int err = errno;
        fprintf(stderr, "scorbel: cannot read standard input: %s\n", strerror(err));
        fflush(stdout);
        return 1;
    }
    if (fflush(stdout) == EOF || ferror(stdout))
        return writeFailed(errno);
    if (fclose(stdout) == EOF)
        return writeFailed(errno);
    return 0;
}
