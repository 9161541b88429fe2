/*
 * pfInternal.h: (layer-internal) the class-type registration every class
 * shares, the journal, and the list of channels that pfFrame traverses.
 */
#ifndef PFINTERNAL_H
#define PFINTERNAL_H

#include "pfType.h"

#include <vector>

class pfChannel;

/* Makes classType once, below its base's type. */
template <class Base>
void pfRegisterType(pfType *&classType, const char *name)
{
    if (classType)
        return;
    Base::init();
    classType = new pfType(Base::getClassType(), name);
}

/* Adds a printf-formatted line to the journal. */
void pfJournalf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The listed channels, in order of construction. */
std::vector<pfChannel *> &pfChannelList();

/* Puts the display library back as at process start. */
void peldReset();

#endif
