/*
 * qorl_init.cpp: library start-up (QUORALInit) and the services the rest of
 * the library takes from it.
 */
#include "qorl_init.h"

#include "QUORAL_zelChannel_c.h"
#include "QUORAL_zel_c.h"
#include "md5key.h"
#include "qorl_base.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_garbage.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_purge.h"
#include "qorl_setup.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <globus_common.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

/* ---- the start-up attribute ------------------------------------------------ */

QUORAL_initAttrib_c::QUORAL_initAttrib_c() : port_(QUORAL_ZEL_DEFAULT_MAIN_PORT)
{
    setDatabaseDirectory(QUORAL_DEFAULT_DB_NAME);
}

void QUORAL_initAttrib_c::setDatabaseDirectory(const char *directory)
{
    if (!directory)
        return;
    snprintf(databaseDirectory_, sizeof databaseDirectory_, "%s", directory);
}

/* ---- digests ----------------------------------------------------- */

void qorl_plait_put_md5(plait_buffer_t *buffer, md5Key_c key)
{
    plait_put_u_char(buffer, key.digest, 16);
}

void qorl_plait_get_md5(plait_buffer_t *buffer, md5Key_c &key)
{
    unsigned char digest[16];
    plait_get_u_char(buffer, digest, 16);
    memcpy(key.digest, digest, sizeof digest);
}

/* ---- runtime and hailing endpoint --------------------------------------------- */

void version()
{
    qorlMesg(NULL, "QUORALware alpha:%s (%s) (Vendrel Edition)\n\n", "2.01", "8/20/98");
}

void checkDebugLevel()
{
    const char *text = getenv("QUORAL_DEBUG");
    qorlSetDebugFilter(text ? atoi(text) : 0);
}

int generateLocalURL(unsigned short port)
{
    char host[256];
    qorlGetHostname(host, sizeof host);
    publishLocalURL(host, port);
    return 1;
}

void publishLocalURL(const char *host, unsigned short port)
{
    if (g_localAttachmentURLPublished.load(std::memory_order_acquire))
        return;
    qorlGeneratePlaitURL(g_localAttachmentURL, host, port);
    qorlMonitor *m = g_localAttachmentURLMonitor;
    if (!m) {
        g_localAttachmentURLPublished.store(1, std::memory_order_release);
        return;
    }
    qorlLockGuard guard(&m->mutex);
    g_localAttachmentURLPublished.store(1, std::memory_order_release);
    m->broadcast();
}

/* The hooks of the lower layers, set by the first start-up only: later ones
 * find them set and never write what other threads may be reading. */
static void setHooks()
{
    if (g_qorlHooks.setHandlerTable)
        return;
    g_qorlHooks.setHandlerTable = qorlSetHandlerTable;
    g_qorlHooks.endWaitsOnBundle = qorlEndWaitsOnBundle;
    g_qorlHooks.userChannelMarkClosed = qorlUserChannelMarkClosed;
    g_qorlHooks.userChannelRaiseBroken = qorlUserChannelRaiseBroken;
    g_qorlHooks.sendFailed = qorlSendFailed;
    g_qorlHooks.lastRelease = qorlLastRelease;
}

qorlCommunicationManager_c *qorlCommunicationManagerInit()
{
    setHooks();
    g_qorlCommunicationManager = new (std::nothrow) qorlCommunicationManager_c();
    return g_qorlCommunicationManager;
}

int qorlCommunicationManagerPostInit()
{
    if (!g_qorlPendingReplyTable)
        g_qorlPendingReplyTable = new (std::nothrow) qorlPendingReplyTable_c();
    if (!g_qorlPendingReplyTable || g_qorlCommunicationManager->init() != qorlCommunicationManager_c::COMM_OK) {
        delete g_qorlCommunicationManager;
        g_qorlCommunicationManager = nullptr;
        return 0;
    }
    return 1;
}

int qorlPlaitFaultTrap(void *, int fault)
{
    qorlDebug("QUORAL Plait faultTrap:", 8, "Fault # %d", fault);
    /* A set-up waiting on a connection that just failed gives up now. */
    qorlSetupChanged();
    return 0;
}

int BrokerBoot()
{
    qorlCommunicationManager_c *manager = g_qorlCommunicationManager;
    plait_endpointattr_init(&manager->hailingAttr);
    qorlSetHandlerTable(&manager->hailingAttr, QORL_HAILING_TABLE);
    if (plait_endpointattr_set_protocol(&manager->hailingAttr, PLAIT_PROTO_TYPE_TCP, NULL, 0) != 0) {
        qorlMesg(NULL, "Unable to set up RELIABLE protocol in hailing channel.");
        return 1;
    }
    if (plait_endpoint_init(&manager->hailingEndpoint, &manager->hailingAttr) != 0) {
        qorlMesg(NULL, "Unable to set up RELIABLE protocol in hailing channel.");
        return 1;
    }
    manager->hailingEndpointMade = 1;
    return 0;
}

int qorlInitPlait(int *, char ***)
{
    plait_threads_init();
    if (globus_module_activate(&plait_module) != 0) {
        fprintf(stderr, "Plait Module activation failed.\n");
        fprintf(stderr, "QUORAL cannot launch.\n");
        fflush(stderr);
        exit(1);
    }
    int result = BrokerBoot();
    plait_enable_fault_tolerance(qorlPlaitFaultTrap, NULL);
    return result;
}

/* ---- the hailing attach listener ----------------------------------------------- */

namespace {

/* Holds an attach request until start-up has published the local URL, which
 * it does right after the listener has its port (bounded, as every wait). */
void awaitLocalURL()
{
    qorlMonitor *m = g_localAttachmentURLMonitor;
    if (g_localAttachmentURLPublished.load(std::memory_order_acquire) || !m)
        return;
    long deadline = qorlMonotonicMs() + 60000;
    qorlLockGuard guard(&m->mutex);
    for (long left; !g_localAttachmentURLPublished.load(std::memory_order_acquire) &&
                    (left = deadline - qorlMonotonicMs()) > 0;)
        m->waitMs(left);
}

}  // namespace

int qorlHailingAttachRequested(void *, char *url, struct plait_startpoint_s *startpoint)
{
    awaitLocalURL();
    char shown[QORL_WIRE_TEXT];
    qorlWireCleanText(url, shown, sizeof shown);
    qorlDebug("qorlHailingAttachRequested:", 4, "Attach requested from: %s", shown);
    /* No attach policy is configured: every request is admitted, as long as
     * the hailing endpoint exists. */
    if (!g_qorlCommunicationManager || !g_qorlCommunicationManager->hailingEndpointMade)
        return 1;
    plait_startpoint_bind(startpoint, &g_qorlCommunicationManager->hailingEndpoint);
    return 0;
}

int qorlAllowHailingAttachments(unsigned short *port, char *url)
{
    char *host = NULL;
    int rc = plait_allow_attach(port, &host, qorlHailingAttachRequested, NULL);
    if (rc != 0) {
        qorlDebug("qorlAllowHailingAttachments:", 8, "plait_allow_attach() failed: rc=%d", rc);
        qorlMesg(NULL, "Cannot setup to accept incoming connections.");
        return 0;
    }
    snprintf(url, 256, "x-plait://%s:%hu/", host ? host : "", *port);
    return 1;
}

/* ---- kept in the interface ------------------------------------------------------ */

void PlaitExit()
{
}

int PlaitAcquiredAsNode(struct plait_startpoint_s *startpoint)
{
    if (g_qorlCommunicationManager && g_qorlCommunicationManager->hailingEndpointMade)
        plait_startpoint_bind(startpoint, &g_qorlCommunicationManager->hailingEndpoint);
    return 0;
}

int PlaitBoot(struct plait_startpoint_s *startpoint)
{
    if (!g_qorlCommunicationManager || BrokerBoot() != 0)
        return 1;
    plait_startpoint_bind(startpoint, &g_qorlCommunicationManager->hailingEndpoint);
    return 0;
}

/* ---- QUORALInit ---------------------------------------------------------------- */

/* The database directory exists (or was made) and can be written. */
static bool writableDirectory(const char *dir)
{
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0;
}

static unsigned short choosePort(QUORAL_initAttrib_c *attrib)
{
    if (attrib)
        return attrib->getPort();
    const char *text = getenv("QUORAL_PORT");
    if (!text)
        return QUORAL_ZEL_DEFAULT_MAIN_PORT;
    /* The low 16 bits of the decimal value (no number: 0, any free port). */
    long long value = strtoll(text, NULL, 10);
    return (unsigned short)((unsigned long long)value & 0xffffu);
}

namespace {

/* The hailing port a user names, held from before the runtime starts until
 * its listener binds it, so that no port the runtime chooses for itself
 * takes it; let go on every path. */
class HeldPort {
public:
    explicit HeldPort(unsigned short port) : held_(plait_fd_hold_port(port)) {}
    ~HeldPort() { release(); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    void release()
    {
        plait_fd_release_port(held_);
        held_ = -1;
    }

private:
    int held_;
};

}  // namespace

QUORAL_zel_c *QUORALInit(int *argc, char ***argv, QUORAL_initAttrib_c *attrib)
{
    const char *label = "QUORALInit";
    version();
    checkDebugLevel();
    unsigned short port = choosePort(attrib);
    HeldPort held(port);

    if (!qorlCommunicationManagerInit()) {
        qorlMesg(label, "Unable to allocate memory for communication manager.");
        return nullptr;
    }
    if (!qorlActiveKeyManagerInit()) {
        qorlMesg(label, "Unable to allocate memory for active key manager.");
        return nullptr;
    }
    if (qorlInitPlait(argc, argv) != 0)
        return nullptr; /* the hailing endpoint could not be made */
    if (!qorlCommunicationManagerPostInit()) {
        qorlMesg(label, "Communication manager cannot be successfully initialized.");
        return nullptr;
    }
    const char *dir = attrib ? attrib->getDatabaseDirectory() : QUORAL_DEFAULT_DB_NAME;
    if (!qorlActiveKeyManagerPostInit(attrib) || !writableDirectory(dir)) {
        qorlMesg(label, "Active Key manager cannot be successfully initialized.");
        return nullptr;
    }
    if (!startGarbageCollector()) {
        qorlMesg(label, "Unable to start the garbage collector thread.");
        return nullptr;
    }
    qorlInitNewIDGenerator();

    /* One name look-up serves the local URL and the broker handle; it is
     * done before the listener opens, so that the URL is published at once
     * when the port is known. */
    char host[256];
    qorlGetHostname(host, sizeof host);
    if (!g_localAttachmentURLMonitor)
        g_localAttachmentURLMonitor = new (std::nothrow) qorlMonitor(QORL_RANK_LOCAL_URL, "local URL");
    char listening[256];
    held.release();
    if (!g_localAttachmentURLMonitor || !qorlAllowHailingAttachments(&port, listening)) {
        qorlStopGarbageCollector();
        globus_module_deactivate(&plait_module);
        return nullptr;
    }
    publishLocalURL(host, port);
    qorlMesg(label, "Listening on Hailing Channel: %s", listening);

    QUORAL_zel_c *zel = new (std::nothrow) QUORAL_zel_c();
    if (!zel) {
        qorlStopGarbageCollector();
        qorlMesg(label, "Unable to allocate memory for ZEL.");
        return nullptr;
    }
    zel->setAddress(host);
    zel->setPort(port);
    g_qorlPersonalZEL = zel;
    return zel;
}
