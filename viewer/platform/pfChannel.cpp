/*
 * pfChannel.cpp: channels and geometry states.
 */
#include "pfChannel.h"
#include "pfGeoState.h"

#include "pfInternal.h"

#include <algorithm>

std::vector<pfChannel *> &pfChannelList()
{
    // The list is allocated once and never destroyed, so a channel can still erase itself from it
    // during static destruction at exit.
    static std::vector<pfChannel *> *channels = new std::vector<pfChannel *>;
    return *channels;
}

pfType *pfChannel::classType_ = nullptr;

void pfChannel::init()
{
    pfRegisterType<pfObject>(classType_, "pfChannel");
}

pfChannel::pfChannel() : scene_(nullptr)
{
    init();
    setType(classType_);
    // Channels are listed in order of construction, which is the order pfFrame visits them.
    pfChannelList().push_back(this);
}

pfChannel::~pfChannel()
{
    std::vector<pfChannel *> &list = pfChannelList();
    // Erases every occurrence of this channel, not only the first.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

pfType *pfGeoState::classType_ = nullptr;

void pfGeoState::init()
{
    pfRegisterType<pfObject>(classType_, "pfGeoState");
}

pfGeoState::pfGeoState()
{
    init();
    setType(classType_);
}

int pfGeoState::getMode(int mode) const
{
    // find rather than operator[] leaves the map unchanged, so reading an unset mode answers 0
    // without adding an entry.
    auto it = modes_.find(mode);
    return it == modes_.end() ? 0 : it->second;
}
