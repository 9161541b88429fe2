/*
 * QUORAL_initAttrib_c.h: the optional start-up attribute: the listening port
 * and the key store's database directory.  A program that passes one to
 * QUORALInit always listens on its port (the environment is not consulted).
 */
#ifndef QUORAL_INITATTRIB_C_H
#define QUORAL_INITATTRIB_C_H

class QUORAL_initAttrib_c {
public:
    /* Port QUORAL_ZEL_DEFAULT_MAIN_PORT, directory "QUORAL_DEFAULT_DB". */
    QUORAL_initAttrib_c();

    void setPort(unsigned short port) { port_ = port; }
    unsigned short getPort() const { return port_; }
    /* Null is ignored; at most 511 characters are kept. */
    void setDatabaseDirectory(const char *directory);
    const char *getDatabaseDirectory() const { return databaseDirectory_; }

private:
    unsigned short port_;
    char databaseDirectory_[512];
};

class QUORAL_zel_c;

/* The first call of every program that links the broker library (once,
 * from one thread, before any other broker call): starts the broker and
 * answers its handle, owned by the application, or null after a failure.
 * The argument count and vector are not read. */
QUORAL_zel_c *QUORALInit(int *argc, char ***argv, QUORAL_initAttrib_c *attrib = nullptr);

#endif
