/*
 * QUORAL_keyDefAttrib_c.h: the key-definition attribute that
 * QUORAL_zel_c::define accepts; nothing of it is read.
 */
#ifndef QUORAL_KEYDEFATTRIB_C_H
#define QUORAL_KEYDEFATTRIB_C_H

class QUORAL_keyDefAttrib_c {
};

#endif
