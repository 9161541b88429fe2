/*
 * own_tcp_port.h: this process's TCP listening port, read from the TCP
 * entry of its own descriptor (the runtime tests and the fuzz targets).
 */
#ifndef OWN_TCP_PORT_H
#define OWN_TCP_PORT_H

#include "pl_internal.h"

inline unsigned short ownTcpPort()
{
    const plait_byte_t *d = _pl_my_mi_proto->array;
    int size = _pl_my_mi_proto->size;
    int at = 4;
    while (at < size && d[at])
        at++;
    at++;
    while (at + 4 <= size) {
        int type = (d[at] << 8) | d[at + 1], len = (d[at + 2] << 8) | d[at + 3];
        if (type == PLAIT_PROTO_TYPE_TCP && len >= 5)
            return (unsigned short)((d[at + 6] << 8) | d[at + 7]);
        at += 4 + len;
    }
    return 0;
}

#endif
