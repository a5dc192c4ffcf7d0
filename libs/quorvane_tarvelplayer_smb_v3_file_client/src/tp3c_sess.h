/* SMB2 session engine: one session object per connection, with its transport, its
   reply buffer, its keys and wire state, trees, handles and the last listing. Every
   call on a session holds its mutex (tp3c_sess_lock). */
#ifndef TP3C_SESS_H
#define TP3C_SESS_H

#include "tp3c_net.h"
#include "tp3c_ntlm.h"
#include "tp3c_wire.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define TP3C_TREES 8
#define TP3C_HANDLES 64
#define TP3C_SHARES 256
#define TP3C_MAX_ITEMS 50000
/* Bytes of item text one listing may hold (names and paths are up to 1 KiB each). */
#define TP3C_MAX_LISTING_BYTES (24u << 20)

struct tp3c_tree {
  uint32_t id;
  char name[81];
  int in_use;
  int encrypt;
};

struct tp3c_handle {
  int in_use;
  uint64_t fid_p, fid_v;
  uint32_t tree_id;
  uint64_t size;
  int64_t mtime_s;
  /* Read-ahead of sequential reads: bytes [ra_off, ra_off + ra.size()). */
  uint64_t ra_off;
  std::vector<unsigned char> ra;
  uint64_t next_off;
};

/* A READ in flight. Its reply stays in the socket until its bytes are wanted, then
   goes straight into the caller's buffer when it falls inside it, else to `stash`. */
struct tp3c_inflight {
  uint64_t mid = 0, off = 0;
  uint32_t len = 0;
  bool sign = false, seal = false;
  bool seen = false, done = false; /* credits counted; final reply read */
  int64_t end = 0;                 /* deadline (monotonic ms) */
  uint32_t status = 0, got = 0;
  bool direct = false;
  std::unique_ptr<unsigned char[]> stash; /* not zeroed: only read bytes are handed out */
  size_t stash_cap = 0;
  size_t pos = 0; /* stash bytes already handed out */
};

/* The READs in flight for one handle's sequential stream. */
struct tp3c_pipe {
  int slot = -1;
  uint64_t next_req = 0; /* offset after the last READ sent */
  uint64_t next_out = 0; /* offset after the last byte handed out */
  uint64_t run = 0;      /* bytes handed out in order since the last jump */
  /* How far READs are asked ahead of the caller: doubled when a call has to wait for
     bytes it asked ahead, halved after calls that find theirs already arrived. */
  uint64_t window = 0;
  int calm = 0;          /* calls in a row that found their bytes arrived */
  int waiting = 0;       /* READs whose final reply has not been read */
  std::deque<tp3c_inflight> q;
  /* Stashes of consumed entries, kept for the next replies that arrive early. */
  std::vector<std::pair<std::unique_ptr<unsigned char[]>, size_t>> spare;
};

struct tp3c_listing {
  std::string share, path;
  std::string text;              /* {"items":[...]} */
  std::vector<std::string> items; /* each item's JSON */
  int count = 0, hidden = 0, cursor = 0, tree_slot = 0, done = 0, valid = 0;
  /* Every entry read so far ("." and ".." too) and the bytes of item text; a listing
     that passes the caps stops with `over` set (1 entries, 2 bytes). */
  int entries = 0, dots = 0;
  size_t bytes = 0;
  int over = 0;
};

struct tp3c_sess {
  std::recursive_mutex mu;
  char host[256];
  int port;
  char domain[129], user[129];
  char password[257];
  int guest;
  int timeout_ms;
  /* Deadline (monotonic ms) of the operation in progress, such as a sign-in; 0 none.
     Each request also has its own, timeout_ms from its start. */
  int64_t op_end = 0;
  int retried;
  int have_challenge;
  int session_up;
  int server_sign_required, sign_wanted, server_sign_enabled, signing;
  int cipher;
  int encrypt_all;
  int preauth_on;
  uint64_t last_encrypted_mid;
  unsigned char decryption_key[16], encryption_key[16];
  int validated;
  int large_mtu;
  uint64_t max_read, max_write, max_transact;
  uint64_t server_guid;
  unsigned char server_guid_bytes[16];
  uint32_t server_caps;
  uint16_t server_secmode;
  uint16_t offered[4];
  int offered_n;
  uint64_t session_id;
  unsigned char session_key[16], signing_key[16];
  int guest_session, null_session;
  tp3c_tree trees[TP3C_TREES];
  tp3c_handle handles[TP3C_HANDLES];
  tp3c_listing listing;
  int credits;
  uint64_t frames_sent, frames_signed;
  uint64_t next_mid;
  int tree_connects, open_handles;
  uint32_t ipc_tree;
  int negotiated;
  std::vector<unsigned char> negotiate_token;
  tp3c_ntlm_challenge ntlm;
  std::vector<std::string> shares;
  tp3c_wire_state ws; /* dialect, signing algorithm, pre-authentication hash */
  tp3c_net net;
  int have_net;
  tp3c_pipe pipe;
  tp3c_buf rep; /* the last reply; parsed headers point into it */
  tp3c_hdr last; /* header of the last reply */
  uint32_t last_status;
  uint32_t last_nt;
  int last_code;
  /* Transport mode of this session: 0 sockets, 1 tunnel through io, 2 the test server. */
  int mode;
  const quorvane_io *io;
  /* Set for a session whose transport is chosen for it alone (-1: the library's). */
  int pin_mode = -1;
  const quorvane_io *pin_io = nullptr;

  tp3c_sess();
  ~tp3c_sess();
  tp3c_sess(const tp3c_sess &) = delete;
  tp3c_sess &operator=(const tp3c_sess &) = delete;
};

/* Holds the session's mutex and points the wire layer at its state for the scope. */
class tp3c_sess_lock {
 public:
  explicit tp3c_sess_lock(tp3c_sess *s);
  ~tp3c_sess_lock();
  tp3c_sess_lock(const tp3c_sess_lock &) = delete;
  tp3c_sess_lock &operator=(const tp3c_sess_lock &) = delete;

 private:
  tp3c_sess *s_;
  tp3c_wire_state *prev_;
};

int tp3c_frame_keep(tp3c_sess *s, const unsigned char *body, size_t body_len, uint16_t command,
                    uint32_t tree_id, uint64_t session_id, int sign, tp3c_hdr *out_hdr);
int tp3c_st_map(uint32_t status, int default_code);
int tp3c_sess_ensure(tp3c_sess *s);
/* Fills the transport record for the session's mode. */
int tp3c_sess_transport(tp3c_sess *s);
void tp3c_sess_reset(tp3c_sess *s);
void tp3c_sess_drop(tp3c_sess *s);
int tp3c_tree_find_or_connect(tp3c_sess *s, const char *share, uint32_t *out_tree_id);
int tp3c_create_file(tp3c_sess *s, uint32_t tree_id, const char *path, int is_directory,
                     uint64_t *out_fid_p, uint64_t *out_fid_v, uint64_t *out_size,
                     int64_t *out_mtime_s, const char *label);
int tp3c_do_close(tp3c_sess *s, uint32_t tree_id, uint64_t fid_p, uint64_t fid_v);
long tp3c_do_read(tp3c_sess *s, uint32_t tree_id, uint64_t fid_p, uint64_t fid_v, uint64_t offset,
                  unsigned char *buf, size_t n);
/* Reads [offset, offset + n) of an open handle with READs kept in flight (socket and
   test-server transports): bytes read, 0 at the end, or a code. */
int64_t tp3c_pipe_read(tp3c_sess *s, int slot, uint64_t offset, unsigned char *buf, uint64_t n);
/* Reads and checks the replies of every READ in flight, and forgets them. */
int tp3c_pipe_drain(tp3c_sess *s);
int tp3c_query_directory_more(tp3c_sess *s, const char *share, const char *path, uint32_t tree_id);

/* One folder read a QUERY_DIRECTORY page at a time, its handle open in between. */
struct tp3c_dir_reader {
  uint32_t tree_id = 0;
  uint64_t fid_p = 0, fid_v = 0;
  bool open = false, done = false;
  int pages = 0; /* QUERY_DIRECTORY requests answered */
  tp3c_listing l;
};
/* Opens the folder path of the share (connected as tree_id): 0 or a code. */
int tp3c_dir_open(tp3c_sess *s, const char *share, const char *path, uint32_t tree_id, tp3c_dir_reader *r);
/* Reads the next page into r->l (r->done at the end, when the handle is closed too):
   0 or a code, which closes the handle. */
int tp3c_dir_next(tp3c_sess *s, tp3c_dir_reader *r);
/* Closes the handle of a reader still open. */
void tp3c_dir_close(tp3c_sess *s, tp3c_dir_reader *r);
int tp3c_ioctl(tp3c_sess *s, uint32_t tree_id, uint32_t ctl, uint64_t fid_p, uint64_t fid_v,
               const unsigned char *in, size_t in_n, uint32_t max_out, tp3c_buf *out,
               const char *name);

/* Reply parsers, exposed for the fuzz targets. */
int tp3c_parse_negotiate(tp3c_sess *s, const unsigned char *frame, size_t len);
int tp3c_parse_query_directory(tp3c_sess *s, const unsigned char *data, size_t n,
                               tp3c_listing *out);
int tp3c_parse_share_enum(const unsigned char *answer, size_t n, std::vector<std::string> *out);

#endif
