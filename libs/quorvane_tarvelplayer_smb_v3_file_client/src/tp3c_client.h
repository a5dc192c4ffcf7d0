/* The client operations on one session object. The tpsmb3c_ exports run them on the
   session the application streams from; the handler and backend keep their own. The
   caller holds the session's lock (tp3c_sess_lock). */
#ifndef TP3C_CLIENT_H
#define TP3C_CLIENT_H

#include "tp3c_sess.h"

#include <string>

/* Transport mode for new sessions: 0 sockets, 1 tunnel through io. */
int tp3c_transport_rebuild(tp3c_sess *s);
void tp3c_transport_peek(int *out_mode, const quorvane_io **out_io);
void tp3c_transport_restore(int mode, const quorvane_io *io);
/* The session of the exports. */
tp3c_sess *tp3c_stream_session(void);

/* Records a failure of a call on s: the thread's last code and the session's NTSTATUS. */
int tp3c_failed(tp3c_sess *s, int code);

int tp3c_connect(tp3c_sess *s, const char *host, int port, const char *domain, const char *user,
                 const char *password);
int tp3c_connect_json(tp3c_sess *s, const char *settings);
int tp3c_shares(tp3c_sess *s);
int tp3c_list(tp3c_sess *s, const char *share_path, const char *sub_path);
/* Opens a folder to be read a page at a time (tp3c_dir_next). */
int tp3c_list_begin(tp3c_sess *s, const char *share_path, const char *sub_path, tp3c_dir_reader *r);
int tp3c_open(tp3c_sess *s, const char *share_path, const char *file_path);
int64_t tp3c_size(tp3c_sess *s, int handle);
int64_t tp3c_read_at(tp3c_sess *s, int handle, int64_t offset, void *buffer, int64_t n);
int tp3c_close(tp3c_sess *s, int handle);
std::string tp3c_session_json(tp3c_sess *s);
int tp3c_split_path(const char *path, char *share_out, int share_cap, char *rest_out, int rest_cap);

#endif
