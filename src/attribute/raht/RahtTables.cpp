/*
 * Defines the constant tables for a block's butterflies, coefficient order, neighbour geometry,
 * reciprocals and rate estimates.
 */
#include "attribute/raht/RahtTables.h"

namespace zel {

// Pairs differ in child-number bit 0 for the first four butterflies, bit 1 for the next four and
// bit 2 for the last four.
const int8_t kRahtButterflyA[12] = {0, 2, 4, 6, 0, 4, 1, 5, 0, 1, 2, 3};
const int8_t kRahtButterflyB[12] = {1, 3, 5, 7, 2, 6, 3, 7, 4, 5, 6, 7};

// DC comes first, then the positions with one, two and three bits set.
const int8_t kRahtScanOrder[8] = {0, 4, 2, 1, 6, 5, 3, 7};

// Displacements (first, second, third component): 0 self; 1..6 the faces
// and edges towards +1; 7..18 those with a -1 component.
const uint8_t kRahtNeighOffset[19] = {
  0, 35, 21, 14, 49, 42, 28, 1, 2, 3, 4, 5, 6, 10, 12, 17, 20, 33, 34};
const uint8_t kRahtPredMasks[19] = {
  255, 240, 204, 170, 192, 160, 136, 3, 5, 15, 17, 51, 85, 10, 34, 12, 68, 48, 80};

// The first nine shifts are added to the child number, the last three subtracted: direction 0
// leads from child 1 to 7, direction 9 from child 2 to 1.
const int8_t kRahtOccuShift[12] = {6, 5, 4, 3, 2, 1, 3, 1, 2, 1, 2, 3};
const uint8_t kRahtOccuMasks[12] = {3, 5, 15, 17, 51, 85, 10, 34, 12, 68, 48, 80};

const uint32_t kRahtDivisors[64] = {
  32768, 16384, 10923, 8192, 6554, 5461, 4681, 4096, 3641, 3277, 2979,
  2731,  2521,  2341,  2185, 2048, 1928, 1820, 1725, 1638, 1560, 1489,
  1425,  1365,  1311,  1260, 1214, 1170, 1130, 1092, 1057, 1024, 993,
  964,   936,   910,   886,  862,  840,  819,  799,  780,  762,  745,
  728,   712,   697,   683,  669,  655,  643,  630,  618,  607,  596,
  585,   575,   565,   555,  546,  537,  529,  520,  512};

const int32_t kRahtMagnitudeRate[16] = {
  0, 256, 406, 512, 594, 662, 719, 768, 812, 850, 886, 918, 947, 975, 1000, 1024};
const int32_t kRahtRunRate[11] = {1, 2, 3, 5, 5, 7, 7, 9, 9, 11, 11};

}  // namespace zel
