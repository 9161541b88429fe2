/*
 * QUORAL_linkAttrib_c.h: how a link behaves, given by the side that makes
 * it (QUORAL_zelChannel_c::link; null stands for the defaults).
 *
 *   passive        1: put, import, deliver and relays leave the link out;
 *                  deliverIncludingPassive, link-time synchronisation and
 *                  remote-request answers still use it
 *   linkSynch      which side sends its value once when the link is made
 *   deliverySynch  which side's automatic deliveries use the link
 *
 * The synchronisation values read from the side that holds the copy:
 * SYNCH_NONE neither side, SYNCH_BOTH both (at link time only the newer),
 * SYNCH_OUT only this side (at link time only when newer), SYNCH_IN only the
 * other side, SYNCH_OUT_FORCED only this side (at link time regardless of
 * time stamps), SYNCH_IN_FORCED only the other side (likewise).  The
 * accepting side keeps the attribute mirrored (mirrored()).
 */
#ifndef QUORAL_LINKATTRIB_C_H
#define QUORAL_LINKATTRIB_C_H

class QUORAL_linkAttrib_c {
public:
    enum QUORAL_linkSynch_t {
        SYNCH_NONE = 0,
        SYNCH_BOTH = 1,
        SYNCH_OUT = 2,
        SYNCH_IN = 3,
        SYNCH_OUT_FORCED = 4,
        SYNCH_IN_FORCED = 5,
    };

    /* {0, SYNCH_BOTH, SYNCH_BOTH} */
    QUORAL_linkAttrib_c() : passive(0), linkSynch(SYNCH_BOTH), deliverySynch(SYNCH_BOTH) {}
    QUORAL_linkAttrib_c(int passiveFlag, int link, int delivery)
        : passive(passiveFlag), linkSynch(link), deliverySynch(delivery)
    {
    }

    /* One synchronisation value seen from the other side: OUT and IN (and
     * their forced forms) swap, SYNCH_NONE stays, anything else is
     * SYNCH_BOTH. */
    static int mirror(int value)
    {
        switch (value) {
        case SYNCH_NONE: return SYNCH_NONE;
        case SYNCH_OUT: return SYNCH_IN;
        case SYNCH_IN: return SYNCH_OUT;
        case SYNCH_OUT_FORCED: return SYNCH_IN_FORCED;
        case SYNCH_IN_FORCED: return SYNCH_OUT_FORCED;
        default: return SYNCH_BOTH;
        }
    }
    /* The attribute as the accepting side keeps it. */
    QUORAL_linkAttrib_c mirrored() const
    {
        return QUORAL_linkAttrib_c(passive, mirror(linkSynch), mirror(deliverySynch));
    }

    int passive;
    int linkSynch;
    int deliverySynch;
};

#endif
