#pragma once
// The same cases run against both library variants; their names tell them apart.
#ifdef TPSMBC_SMB2_ONLY
#define TP3C_SUITE(name) Tpc##name
#else
#define TP3C_SUITE(name) Tp3c##name
#endif
