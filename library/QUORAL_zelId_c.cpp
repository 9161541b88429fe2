/*
 * QUORAL_zelId_c.cpp: broker identifiers.
 */
#include "QUORAL_zelId_c.h"

#include "qorl_base.h"

#include <cstdio>

const unsigned short QUORAL_ZEL_DEFAULT_MAIN_PORT = 10000;

// A new identifier has an empty address and URL until setAddress or setPort rebuilds the URL.
QUORAL_zelId_c::QUORAL_zelId_c() : port_(QUORAL_ZEL_DEFAULT_MAIN_PORT)
{
    address_[0] = '\0';
    plaitURL_[0] = '\0';
}

void QUORAL_zelId_c::setAddress(const char *host)
{
    if (!host)
        return;
    // snprintf cuts a host longer than the buffer and still terminates it.
    snprintf(address_, sizeof address_, "%s", host);
    generatePlaitURL();
}

void QUORAL_zelId_c::setPort(unsigned short port)
{
    port_ = port;
    generatePlaitURL();
}

void QUORAL_zelId_c::generatePlaitURL()
{
    char canonical[256];
    // The URL uses the address as qorlExpandName rewrites it.
    qorlExpandName(address_, canonical, sizeof canonical);
    qorlGeneratePlaitURL(plaitURL_, canonical, port_);
}
