/*
 * qorl_init.h: library start-up: the transfer of key digests, the runtime
 * fault callback and the hailing attach listener's approval function (the
 * process services are in qorl_process.h).
 */
#ifndef QORL_INIT_H
#define QORL_INIT_H

#include "QUORAL_initAttrib_c.h"
#include "md5key.h"
#include "plait.h"

class QUORAL_zel_c;
class qorlCommunicationManager_c;

void version();
void checkDebugLevel();
int generateLocalURL(unsigned short port);
/* Writes g_localAttachmentURL for host and port, unless it is published
 * already, and wakes the attach approvals that wait for it. */
void publishLocalURL(const char *host, unsigned short port);
qorlCommunicationManager_c *qorlCommunicationManagerInit();
int qorlCommunicationManagerPostInit();
/* Activates the runtime (a failure ends the process with status 1), makes
 * the hailing endpoint and installs the fault callback; 0, or 1 when the
 * hailing endpoint could not be made. */
int qorlInitPlait(int *argc, char ***argv);
int BrokerBoot();

/* Opens the hailing attach listener on *port (0: any free port, written
 * back) and writes "x-plait://host:port/" into url (256 bytes); 1, or 0. */
int qorlAllowHailingAttachments(unsigned short *port, char *url);
/* The listener's approval function: binds the startpoint to the hailing
 * endpoint (0), or refuses (non-zero, startpoint left null). */
int qorlHailingAttachRequested(void *userArg, char *url, struct plait_startpoint_s *startpoint);
/* Logs the runtime's fault and lets it go on (0). */
int qorlPlaitFaultTrap(void *userArg, int fault);


void qorl_plait_put_md5(plait_buffer_t *buffer, md5Key_c key);
void qorl_plait_get_md5(plait_buffer_t *buffer, md5Key_c &key);

/* Kept in the library's interface; nothing calls them. */
void PlaitExit();
int PlaitAcquiredAsNode(struct plait_startpoint_s *startpoint);
int PlaitBoot(struct plait_startpoint_s *startpoint);

#endif
