/*
 * QUORAL.h: the broker library's public interface.
 */
#ifndef QUORAL_H
#define QUORAL_H

#include "QUORAL_keyDefAttrib_c.h"
#include "QUORAL_zelId_c.h"
#include "QUORAL_zelKeyId_c.h"
#include "QUORAL_zelKey_c.h"
#include "QUORAL_zel_c.h"
#include "hashDict.h"
#include "md5key.h"
#include "qorl_debug.h"

/* Start-up and channels. */
#include "QUORAL_initAttrib_c.h"
#include "QUORAL_zelChannel_c.h"

/* Links. */
#include "QUORAL_linkAttrib_c.h"
#include "QUORAL_zelLink_c.h"
#include "QUORAL_zelMcastChannel_c.h"
#include "QUORAL_zelMcastLink_c.h"

#endif
