/*
 * zel: the standalone broker.  Starts a broker, tells where peers reach it,
 * and serves them until it is killed (a "." line every 10 seconds shows that
 * it is alive).  Environment: QUORAL_PORT (listening port, 10000 when
 * unset), QUORAL_DEBUG (debug mask).
 */
#include "QUORAL.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    QUORAL_zel_c *zel = QUORALInit(&argc, &argv, nullptr);
    if (!zel)
        exit(1);
    QUORAL_zelId_c self = zel->getSelfZELId();
    qorlMesg(NULL, "Tune into this address & port: %s %u to connect to this ZEL.", self.getAddress(),
             (unsigned)self.getPort());
    for (;;) {
        qorlMesg(NULL, ".");
        sleep(10);
    }
}
