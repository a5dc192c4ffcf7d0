/* Test support of the folder/file accessor: the built-in "fake" backend registered
 * under another id, so a test can stand it in for a protocol's backend ("smb2").
 * Whatever that id had registered is replaced; the tree, faults and counters are the
 * fake's one set (tpffa_fake_load_tree, tpffa_fake_set_fault, tpffa_fake_calls), and
 * the caps are those set when it registers. */
#ifndef TPFFA_FAKE_H
#define TPFFA_FAKE_H

#include "tpffa.h"

#ifdef __cplusplus
extern "C" {
#endif

TPFFA_API int tpffa_fake_register_as(const char* id);

#ifdef __cplusplus
}
#endif

#endif
