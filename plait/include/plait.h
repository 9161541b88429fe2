/*
 * plait.h: the Plait communication runtime's public interface.
 */
#ifndef PLAIT_H
#define PLAIT_H

#include "plait_threads.h"

#endif
