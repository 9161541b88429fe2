/*
 * QUORAL_qosAttrib_c.h: quality-of-service wishes that a channel's open and
 * reserveQoS accept (and do not read).
 *
 * No constructor: the fields hold whatever the owner's storage held until
 * they are set.
 */
#ifndef QUORAL_QOSATTRIB_C_H
#define QUORAL_QOSATTRIB_C_H

class QUORAL_qosAttrib_c {
public:
    /* Nothing in the system reads the get rule. */
    enum QUORAL_qosGetRule_t {
        QOS_GET_RULE_DEFAULT = 0
    };

    void setQosGetRule(QUORAL_qosGetRule_t rule);
    QUORAL_qosGetRule_t getQosGetRule();
    void setBandwidth(int bandwidth);
    int getBandwidth();
    void setAcceptableLatency(float latency);
    float getAcceptableLatency();
    void setAcceptableJitter(float jitter);
    float getAcceptableJitter();

private:
    int getRule;  // a QUORAL_qosGetRule_t
    int bandwidth;
    float acceptableLatency;
    float acceptableJitter;
};

#endif
