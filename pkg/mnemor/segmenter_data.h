// Layout of the segmenter's compiled-in data: the word dictionary as a
// prefix trie and the tables of the hidden Markov model for unknown words.
//
// The blob is written at build time by tools/segmenter_gen from the data of
// the jieba dictionary and used in place at run time, so loading costs one
// structural check and no parsing. Everything is in the byte order of the
// build machine, which is also the machine the program runs on.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmo::mnemor::segdata {

inline constexpr char kMagic[8] = {'P', 'L', 'M', 'O', 'S', 'E', 'G', '1'};
inline constexpr uint32_t kVersion = 1;

// Hidden states of a character within a word: Begin, End, Middle, Single.
// The order is alphabetical on purpose: when two paths score the same, the
// model prefers the state whose letter sorts last, so a higher index wins.
enum State : int { kB = 0, kE = 1, kM = 2, kS = 3 };
inline constexpr int kStates = 4;

// The model only ever sees runs of ideographs in this range; its emission
// table is dense over it.
inline constexpr uint32_t kHmmFirst = 0x4E00;
inline constexpr uint32_t kHmmLast = 0x9FD5;
inline constexpr uint32_t kHmmCount = kHmmLast - kHmmFirst + 1;

// Children of the trie root with a label below this are found by direct
// index instead of by search.
inline constexpr uint32_t kRootTableSize = 0x10000;

// Score for an impossible event (a transition or emission absent from the
// model). Finite, so sums of such scores still order the paths.
inline constexpr double kMinScore = -3.14e100;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t node_count;    // trie nodes, the root (node 0) included
  uint32_t weight_count;  // entries of the weight table
  uint32_t reserved;
  uint64_t blob_size;
  // log(1) - log(total): the score of a character that is no dictionary word.
  double unknown_weight;
  double start[kStates];
  double trans[kStates][kStates];  // [from][to]
  // Byte offsets of the sections from the start of the blob.
  uint64_t first_child_off;  // uint32_t[node_count + 1]: children of n are [first_child[n], first_child[n+1])
  uint64_t label_off;        // uint32_t[node_count]: code point on the edge into the node
  uint64_t weight_idx_off;   // uint16_t[node_count]: 0 when the node is no word of positive frequency
  uint64_t weights_off;      // double[weight_count]: log(freq) - log(total); [0] is unknown_weight
  uint64_t root_table_off;   // uint32_t[kRootTableSize]: root child labelled c, or 0
  uint64_t emit_off;         // double[kHmmCount][kStates]
};

// The blob compiled into the program.
std::string_view Embedded();

}  // namespace pelmo::mnemor::segdata
