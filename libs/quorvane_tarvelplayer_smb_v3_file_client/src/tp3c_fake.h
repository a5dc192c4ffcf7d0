/* The in-process SMB2 test server: a tree of shares, folders and files from a JSON
   text, served to the client over the "fake" transport. Tree, switches and counters are
   shared under one lock; each connection carries its own session record. */
#ifndef TP3C_FAKE_H
#define TP3C_FAKE_H

#include "tp3c_net.h"

#include <stddef.h>

struct tp3c_fake_conn;

int tp3c_fake_load(const char *tree);
int tp3c_fake_loaded(void);
int tp3c_fake_fault(const char *name, long long value);
long long tp3c_fake_count(int command);
/* The most READ replies read_reorder held back at once since the tree was loaded. */
long long tp3c_fake_most_held(void);
/* The end of the furthest READ asked since the tree was loaded. */
long long tp3c_fake_read_end(void);
/* Offsets and lengths of the READs asked since the tree was loaded, in the order they
   came, up to max of them: how many there were. */
size_t tp3c_fake_reads(long long *offsets, long long *lengths, size_t max);
tp3c_fake_conn *tp3c_fake_conn_new(void);
void tp3c_fake_conn_free(tp3c_fake_conn *c);
/* One SMB2 message or transform frame without its NBSS header: the reply frames, or
   nothing, are appended to reply. */
void tp3c_fake_handle_frame(tp3c_fake_conn *c, const unsigned char *message, size_t len,
                            tp3c_buf *reply, const char *peer);
/* The library's transport table that answers smbrpc:// posts from this server. */
const quorvane_io *tp3c_quorvane_io_fake(void);
/* The transport record that reaches the server: connect takes only the host "fake". */
int tp3c_net_io_fake(tp3c_net *net);

#endif
