/*
 * QUORAL_zelId_c.h: a broker identifier: host name as given, port and the
 * broker's attach URL "x-plait://<canonical host>:<port>/", rebuilt whenever
 * host or port changes.
 */
#ifndef QUORAL_ZELID_C_H
#define QUORAL_ZELID_C_H

/* The default listening port and the default port of every identifier. */
extern const unsigned short QUORAL_ZEL_DEFAULT_MAIN_PORT;

class QUORAL_zelId_c {
public:
    QUORAL_zelId_c();

    /* Null is ignored; at most 255 characters are kept. */
    void setAddress(const char *host);
    void setPort(unsigned short port);
    char *getAddress() { return address_; }
    unsigned short getPort() const { return port_; }
    char *getPlaitURL() { return plaitURL_; }
    void generatePlaitURL();

private:
    char address_[256];
    unsigned short port_;
    char plaitURL_[256];
};

#endif
