/*
 * QUORAL_includes.h: what the broker library's own sources include.
 */
#ifndef QUORAL_INCLUDES_H
#define QUORAL_INCLUDES_H

#include "QUORAL.h"
#include "keytool_md5_hashtable_treedir.h"
#include "qorl_base.h"
#include "qorl_db.h"
#include "qorl_globals.h"
#include "qorl_lock.h"

#endif
