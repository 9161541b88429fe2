/*
 * QUORAL_qosAttrib_c.cpp: the quality-of-service attribute's accessors.
 */
#include "QUORAL_qosAttrib_c.h"

void QUORAL_qosAttrib_c::setQosGetRule(QUORAL_qosGetRule_t rule)
{
    // The rule is kept as an int, and getQosGetRule casts it back to the enum, so a value set here
    // comes back unchanged.
    getRule = static_cast<int>(rule);
}

QUORAL_qosAttrib_c::QUORAL_qosGetRule_t QUORAL_qosAttrib_c::getQosGetRule()
{
    return static_cast<QUORAL_qosGetRule_t>(getRule);
}

// The value is stored as given, with no range check; the same holds for latency and jitter.
void QUORAL_qosAttrib_c::setBandwidth(int value)
{
    bandwidth = value;
}

int QUORAL_qosAttrib_c::getBandwidth()
{
    return bandwidth;
}

void QUORAL_qosAttrib_c::setAcceptableLatency(float latency)
{
    acceptableLatency = latency;
}

float QUORAL_qosAttrib_c::getAcceptableLatency()
{
    return acceptableLatency;
}

void QUORAL_qosAttrib_c::setAcceptableJitter(float jitter)
{
    acceptableJitter = jitter;
}

float QUORAL_qosAttrib_c::getAcceptableJitter()
{
    return acceptableJitter;
}
