/*
 * Turns the attributes of Morton-sorted points into quantised coefficients, or back, with one
 * class template for both directions. The tree is first reduced bottom-up, one code bit per step,
 * keeping what each merge removed. It is then expanded from the root, and at every third level the
 * 2x2x2 blocks are transformed: a block's DC comes from its parent, the other coefficients are
 * coded. Points that share a code are split last. The encoder reconstructs as the decoder does,
 * and the coefficient position, QP layer and parent means carry over between blocks, so both must
 * visit them in the same order.
 */
#include "attribute/raht/RAHT.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "attribute/quantization.h"
#include "attribute/raht/FixedPoint.h"
#include "attribute/raht/RahtPrediction.h"
#include "attribute/raht/RahtTables.h"
#include "attribute/raht/RahtTree.h"
#include "core/IntMath.h"
#include "syntax/hls.h"

namespace zel {

//============================================================================
// Quantisation and the weight-dependent scales.

int64_t
rahtQuantize(int64_t x, const Quantizer& q)
{
  // A third instead of a half widens the zone around zero: a quotient of 1.6 becomes 1 and 1.7
  // becomes 2. x comes with 8 fractional bits, hence the factor 256 at the callers.
  constexpr __int128 kOffset = 22369621;  // floor(2^26 / 3)
  const bool neg = x < 0;
  const __int128 m = neg ? -__int128(x) : __int128(x);
  const __int128 level = std::min<__int128>((m * q.stepSizeRecip + kOffset) >> 26, kRahtMaxLevel);
  return int64_t(neg ? -level : level);
}

int64_t
rahtDequantize(int64_t level, const Quantizer& q)
{
  // The step has 8 fractional bits: level 3 with step 300 gives (900 + 128) >> 8 = 4. Halves round
  // up for either sign, so -1.5 becomes -1.
  return saturate64((__int128(level) * q.stepSize + 128) >> 8);
}

namespace {

// The reconstruction of a level with 15 fractional bits.
int64_t
dequantFixed(int64_t level, const Quantizer& q)
{
  return satShl(rahtDequantize(level, q), kFixedPointFracBits);
}

int32_t
saturate32(int64_t v)
{
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Heavy nodes are scaled in two steps, a shift and a product, so that
// 1 / sqrt(w) keeps its precision.
int
shiftOf(int64_t w)
{
  if (w <= 1024)
    return 0;
  // The result s keeps 2^s at or below sqrt(w): 1025 and 4096 both give 5, 4097 gives 6.
  return (std::bit_width(uint64_t(w - 1)) - 1) >> 1;
}

int64_t
rsqrtOf(int64_t w)
{
  // Gives 2^(15 + s) / sqrt(w) for the shift s of shiftOf. For w = 4096 that is about 2^14 with s
  // = 5, and (x >> 5) / 2 is x / 64 as wanted. normalise must use the same shift on x.
  return int64_t(irsqrt(uint64_t(w)) >> (25 - shiftOf(w)));
}

// x / sqrt(w).
int64_t
normalise(int64_t x, int64_t w)
{
  return fixMul(x >> shiftOf(w), rsqrtOf(w));
}

// sqrt(w) with 15 fractional bits.
int64_t
sqrtOf(int64_t w)
{
  // The root of w * 2^30 is sqrt(w) * 2^15; w = 4 gives 65536, the fixed-point form of 2.
  return int64_t(isqrt(uint64_t(w) << 30));
}

}  // namespace

//============================================================================
// The encoder's zeroing decision.

bool
rahtZeroCoefficients(const int64_t* residuals, int32_t numAttrs, int qpLayer,
                     const int64_t nodeQp[2], const QpSet& qpSet, int32_t& zeroRun)
{
  // Weighs the squared error of dropping the coefficients at one position against the bits they
  // would cost. The components are dropped together or not at all, because a zero run covers whole
  // positions.
  const auto q = qpSet.quantizers64(qpLayer, nodeQp[0], nodeQp[1]);
  __int128 distortion = 0;
  __int128 sum = 0;
  int64_t rate = 0;
  for (int k = 0; k < numAttrs; k++) {
    const Quantizer& Q = q[std::min(k, 1)];
    const int64_t r = fixRound(residuals[k]);
    distortion += __int128(r) * r;
    const __int128 mag = r < 0 ? -__int128(r) : __int128(r);
    // The same rounding as rahtQuantize, so m is the magnitude the coefficient would be coded
    // with, before that function's cap.
    const __int128 m = (mag * 256 * Q.stepSizeRecip + 22369621) >> 26;
    sum += m;
    rate += m <= 14 ? kRahtMagnitudeRate[int(m)] : kRahtMagnitudeRate[15];
  }
  // Levels that add up to more than 2 are kept without looking at the cost, and they end the run.
  if (sum > 2) {
    zeroRun = 0;
    return false;
  }
  const int64_t rateBits = (rate + 128) >> 8;
  const int32_t n = zeroRun;
  int64_t runBits = kRahtRunRate[std::min(n, 10)];
  // Beyond 10 the run length costs extra bits that grow with its logarithm: n = 13 adds 1 + 2 *
  // bit_width(3) = 5.
  if (n > 10)
    runBits += 1 + 2 * std::bit_width(uint32_t(n - 10));
  const int64_t lambda = numAttrs == 1 ? 25 : 35;
  const __int128 step0 = q[0].stepSize;
  const __int128 cost = step0 * step0 * lambda * (runBits + rateBits);
  // The squared step has 16 fractional bits, which leaves 10 for lambda. With one component, a
  // step of 1024 (4.0) and 10 bits the limit is 16 * 25 / 1024 * 10 = 3.9, so a residual of 1 is
  // dropped and one of 2 is kept.
  const bool zero = cost > (distortion << 26);
  // Levels that quantise to zero by themselves lengthen the run too, even when the cost test did
  // not ask for zeroing.
  zeroRun = zero || sum == 0 ? n + 1 : 0;
  return zero;
}

//============================================================================
// The transform process.

namespace {

// The most transform levels a tree of 64-bit codes has.
constexpr int64_t kMaxRahtStoreLevels = 21;

// One object codes one brick through a single call of run. With ext the means, DC values and
// stored records keep 15 fractional bits; without it means and records are whole numbers and DC
// values keep 2 bits.
template <bool isEncoder, bool ext>
class UrahtProcess {
public:
  UrahtProcess(const RahtPredictionParams& params, const QpSet& qpSet,
               const std::array<int32_t, 2>* pointQpOffsets, int32_t numPoints,
               int32_t numAttrs, const int64_t* positions, int32_t* attributes,
               int32_t* coefficients, AttributeInterPredParams& inter)
    : pp(params)
    , qpSet(qpSet)
    , qpOffsets(pointQpOffsets)
    , N(numPoints)
    , K(numAttrs)
    , positions(positions)
    , attributes(attributes)
    , coefficients(coefficients)
    , inter(inter)
    , raht(inter.raht)
  {}

  void run();

private:
  void singlePoint();
  void oneCodeMean(int64_t mean[3]);
  void startInterPrediction();
  void reduce();
  void topDown();
  void transformLevel(int level);
  void block(int level, size_t f, size_t e, size_t b);
  void coefficientStep(int idx);
  void sharedCodes(const int64_t* means);

  // The components of one position share coeffPos, which moves on only after all K of them have
  // been handled.
  void putCoefficient(int k, int64_t v) { coefficients[size_t(k) * N + coeffPos] = int32_t(v); }
  int64_t getCoefficient(int k) const { return coefficients[size_t(k) * N + coeffPos]; }

  // A stored reconstructed coefficient with 15 fractional bits.
  static int64_t storedFixed(int64_t s) { return ext ? s : satShl(s, kFixedPointFracBits); }
  static int64_t toBuffer(int64_t v) { return ext ? v : fixRound(v); }

  const RahtPredictionParams& pp;
  const QpSet& qpSet;
  const std::array<int32_t, 2>* qpOffsets;
  const int32_t N;
  const int32_t K;
  const int64_t* positions;
  int32_t* attributes;
  int32_t* coefficients;
  AttributeInterPredParams& inter;
  AttributeInterPredParamsForRAHT& raht;

  // Inter prediction: the type, the store depth, the brick's flag, the
  // type-1 flag, and the stores of the transform-domain type.
  int32_t T = -1;
  int64_t D = 0;
  bool interOn = false;
  bool type1 = false;
  RahtStore* writeStore = nullptr;
  RahtStore* readStore = nullptr;

  RahtLists cur;
  RahtLists ref;
  // heights[s] is the length of cur.removed before reduction step s, so the entries from there on
  // are the merges of that step; refHeights does the same for ref.
  std::vector<size_t> heights;
  std::vector<size_t> refHeights;
  // The number of reduction steps. Step 0 merges equal codes, so L == 1 means that the brick has a
  // single code.
  int L = 0;

  // Means and DC values of the current and the parent level, and the
  // neighbour counts of their blocks; index `now` is the current level.
  std::vector<int64_t> means[2];
  // A DC value is the mean times sqrt(weight). It is kept beside the mean because a child block
  // takes it over as its coefficient 0.
  std::vector<int64_t> dcs[2];
  std::vector<int32_t> counts[2];
  int now = 0;
  RahtNodes parents;

  bool root = true;
  bool predLevel = false;
  int qpLayer = 0;
  // Raised before the blocks of a level are coded, so the root block sees 0.
  int layerIdx = -1;
  int32_t zeroRun = 0;
  size_t coeffPos = 0;

  // Transform-domain prediction: the store level and the read position.
  int64_t storeLevel = 0;
  size_t readPos = 0;
  bool storeActive = false;

  // The block being coded.
  int64_t rows[6][8];
  int64_t interRows[3][8];
  RahtWeightTree weights;
  int64_t nodeQp[8][2];
  bool predicted = false;
  const NodeInfoRAHT* stored = nullptr;
  NodeInfoRAHT record;
};

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::run()
{
  if (N <= 0)
    return;
  if (N == 1) {
    singlePoint();
    return;
  }
  // Checked before any work so that the prediction steps can index the tables without tests of
  // their own.
  if (pp.rahtPredictionEnabled
      && (pp.predWeightParent.size() < 19
          || (pp.rahtSubnodePredictionEnabled && pp.predWeightChild.size() < 12)))
    throw std::runtime_error("rahtPredictionWeights: the neighbour weight tables are incomplete");
  startInterPrediction();
  reduce();
  // No transform level exists here, so topDown would leave no means for sharedCodes to start from.
  if (L == 1) {
    int64_t mean[3];
    oneCodeMean(mean);
    sharedCodes(mean);
    return;
  }
  topDown();
  sharedCodes(means[now].data());
}

// All points share one code, so the tree has no level: the DC of the one
// node (weight N) goes in the last coefficient slot, which the chain of
// shared codes leaves free, and gives the mean the chain starts from.
template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::oneCodeMean(int64_t mean[3])
{
  const UrahtNode& node = cur.nodes[0];
  // Drops the 4 fractional bits that reduce gave the offsets.
  const int64_t o[2] = {node.qp[0] >> 4, node.qp[1] >> 4};
  const auto q = qpSet.quantizers64(0, o[0], o[1]);
  // With N = 5 the DC takes slot 4 and the chain fills slots 0 to 3, which is why coeffPos returns
  // to 0 at the end.
  coeffPos = size_t(N) - 1;
  if (isEncoder) {
    int64_t dc[3];
    for (int k = 0; k < K; k++)
      dc[k] = normalise(satShl(cur.attrs[k], kFixedPointFracBits), N);
    const bool zero = rahtZeroCoefficients(dc, K, 0, o, qpSet, zeroRun);
    for (int k = 0; k < K; k++)
      putCoefficient(k, zero ? 0 : rahtQuantize(fixRound(dc[k]) * 256, q[std::min(k, 1)]));
  }
  // The encoder reads back the level it has just stored, so its mean carries the same quantisation
  // error as the decoder's.
  for (int k = 0; k < K; k++) {
    const int64_t v = dequantFixed(getCoefficient(k), q[std::min(k, 1)]);
    mean[k] = toBuffer(normalise(v, N));
  }
  coeffPos = 0;
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::singlePoint()
{
  // A lone point has weight 1 and needs no scaling by sqrt(w): its attributes are quantised
  // directly, and with N = 1 slot k is component k.
  const auto q = qpSet.quantizers64(0, qpOffsets[0][0], qpOffsets[0][1]);
  for (int k = 0; k < K; k++) {
    const Quantizer& Q = q[std::min(k, 1)];
    if (isEncoder)
      coefficients[k] = int32_t(rahtQuantize(int64_t(attributes[k]) * 256, Q));
    attributes[k] = saturate32(rahtDequantize(coefficients[k], Q));
  }
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::startInterPrediction()
{
  T = raht.rahtInterPredictionType;
  // Widened before the addition so that the largest 32-bit depth cannot overflow.
  D = int64_t(raht.rahtInterPredictionDepthMinus1) + 1;
  interOn = inter.enableAttrInterPred;
  if (T == 0) {
    writeStore = raht.store(inter.writeStore);
    readStore = raht.store(inter.readStore);
    // Reading from the store being written would mix this brick's records with the previous ones,
    // so such a pair is used for writing only.
    if (readStore == writeStore)
      readStore = nullptr;
    // A brick without inter prediction sets both stores to the configured depth, which later
    // bricks rely on: records are written and read only at levels a store already has.
    if (!interOn) {
      const size_t levels = size_t(std::clamp<int64_t>(D, 0, kMaxRahtStoreLevels));
      if (writeStore)
        writeStore->resize(levels);
      if (readStore)
        readStore->resize(levels);
    }
  } else if (T == 1) {
    // Colour reads no reference points; a reference that does not hold its
    // values is not used.
    const int64_t M = raht.refPointCount;
    type1 = interOn && K == 1 && M >= 0 && raht.refMortonCodes.size() >= size_t(M)
      && raht.refAttributes.size() >= size_t(M) * size_t(K);
    if (type1) {
      ref.nodes.resize(size_t(M));
      ref.attrs.resize(size_t(M) * K);
      ref.removed.reserve(size_t(M));
      ref.removedAttrs.reserve(size_t(M) * K);
      for (size_t i = 0; i < size_t(M); i++) {
        ref.nodes[i] = UrahtNode{};
        ref.nodes[i].pos = raht.refMortonCodes[i];
        ref.nodes[i].weight = 1;
        for (int k = 0; k < K; k++)
          ref.attrs[i * K + k] = raht.refAttributes[i * K + k];
      }
    }
  }
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::reduce()
{
  // Every point starts as a leaf of weight 1. The lists of removed nodes can be reserved at N
  // because each merge takes one node away.
  cur.nodes.resize(size_t(N));
  cur.attrs.resize(size_t(N) * K);
  cur.removed.reserve(size_t(N));
  cur.removedAttrs.reserve(size_t(N) * K);
  for (size_t n = 0; n < size_t(N); n++) {
    UrahtNode& node = cur.nodes[n];
    node = UrahtNode{};
    node.pos = positions[n];
    node.weight = 1;
    // Offsets are held in sixteenths while nodes merge: 3 is stored as 48, and the users shift
    // right by 4.
    node.qp[0] = int64_t(qpOffsets[n][0]) * 16;
    node.qp[1] = int64_t(qpOffsets[n][1]) * 16;
    // The decoder's sums are never read; they start at 0.
    for (int k = 0; k < K; k++)
      cur.attrs[n * K + k] = isEncoder ? attributes[n * K + k] : 0;
  }

  int32_t c = N;
  // Each step returns the number of nodes left, and the loop ends at the single root. Lengths are
  // noted before the step because the step appends to the removed lists.
  for (int s = 0; c > 1; s++) {
    heights.push_back(cur.removed.size());
    refHeights.push_back(ref.removed.size());
    if (s == 0) {
      c = reduceUnique(c, K, cur);
      if (type1)
        reduceUnique_ref(c, K, cur.nodes, ref.nodes, ref.attrs, ref);
    } else {
      // Codes that share bit 63 have merged by bit 63; the coders clear it
      // where they do not.
      if (s > 63)
        throw std::runtime_error("RAHT: Morton codes of both signs in one slice");
      c = reduceLevel(s, c, K, cur, ref, type1);
    }
  }
  L = int(heights.size());
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::topDown()
{
  // The reductions leave the root in the first slot; the lists shrink to it and grow again as
  // merges are undone.
  cur.nodes.resize(1);
  cur.attrs.resize(size_t(K));
  if (type1) {
    ref.nodes.resize(1);
    ref.attrs.resize(size_t(K));
  }
  for (int i = 0; i < 2; i++) {
    // No level has more than N nodes, so one allocation per buffer serves the whole descent.
    means[i].assign(size_t(N) * K, 0);
    dcs[i].assign(size_t(N) * K, 0);
    counts[i].assign(size_t(N), 0);
  }
  parents.reserve(size_t(N));

  // Stops at level 1. The merges of step 0, equal codes, stay in cur.removed for sharedCodes.
  for (int level = L - 1; level >= 1; level--) {
    // With heights[level] at 90 and 96 removed nodes, 6 nodes return at this level. The lists must
    // grow before expandLevel, and its entries are cut off the removed lists only afterwards.
    const size_t c = cur.removed.size() - heights[size_t(level)];
    cur.nodes.resize(cur.nodes.size() + c);
    cur.attrs.resize(cur.attrs.size() + c * K);
    if (type1) {
      // The reference grows by the same count, which keeps its nodes in step with the current
      // ones; block uses one index f for both.
      ref.nodes.resize(ref.nodes.size() + c);
      ref.attrs.resize(ref.attrs.size() + c * K);
    }
    expandLevel(level, int32_t(c), K, cur, ref, type1);
    cur.removed.resize(heights[size_t(level)]);
    cur.removedAttrs.resize(heights[size_t(level)] * K);
    if (type1) {
      ref.removed.resize(refHeights[size_t(level)]);
      ref.removedAttrs.resize(refHeights[size_t(level)] * K);
    }
    // Levels 1, 4, 7 and so on, where three one-bit splits make up a 2x2x2 block. The top block
    // may span only one or two bits: with L = 9 the levels 8 and 7 alone precede the first
    // transform.
    if ((level - 1) % 3 == 0)
      transformLevel(level);
  }
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::transformLevel(int level)
{
  // Type 1 covers the top 3 D levels of the tree.
  if (type1 && uint64_t(level - 1) < uint64_t(int64_t(L) - 3 * D))
    type1 = false;

  // Level 4 takes the child index from bits 3 to 5, so nodes of one block agree from bit 6
  // upwards.
  const int shift = level + 2;
  const size_t n = cur.nodes.size();
  predLevel = !root && pp.rahtPredictionEnabled;
  // Parents and nodes are both in code order, so one pass gives each parent its range of children.
  // The ranges must be complete before the first block, whose neighbour search may look at any
  // parent.
  if (predLevel) {
    size_t i = 0;
    for (auto& p : parents) {
      p.occupancy = 0;
      p.firstChild = int32_t(i);
      size_t j = std::min(i + 1, n);
      while (j < n && ((cur.nodes[j].pos ^ p.pos) >> shift) == 0)
        j++;
      p.lastChild = int32_t(j);
      i = j;
    }
  }

  storeActive = T == 0 && storeLevel < D;
  // Clears only the level about to be written; deeper levels keep their records until their turn.
  if (storeActive && writeStore && size_t(storeLevel) < writeStore->size())
    (*writeStore)[size_t(storeLevel)].clear();

  // The level just finished becomes the parent level, and its older buffer is reused for this one.
  now ^= 1;
  // The layer stays at the last one once the tree is deeper than the layers configured; the root
  // block already uses layer 1 if there is one.
  qpLayer = std::min(qpLayer + 1, qpSet.layerCount() - 1);
  layerIdx++;

  size_t b = 0;
  for (size_t f = 0; f < n; b++) {
    size_t e = f + 1;
    while (e < n && ((cur.nodes[e].pos ^ cur.nodes[f].pos) >> shift) == 0)
      e++;
    block(level, f, e, b);
    f = e;
  }

  // The nodes of this level are the parents of the next; block b there belongs to parents[b].
  parents.assign(cur.nodes.begin(), cur.nodes.end());
  if (T == 0) {
    if (interOn && storeActive)
      readPos = 0;
    storeLevel++;
  }
  root = false;
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::block(int level, size_t f, size_t e, size_t b)
{
  const int shift = level + 2;
  const int64_t code = cur.nodes[f].pos >> shift;
  if (storeActive) {
    record = NodeInfoRAHT{};
    record.position = code;
  }

  // Cleared for each block: without a prediction, rows from K on must be 0 because the decoded
  // values are added to them.
  std::fill(&rows[0][0], &rows[0][0] + 6 * 8, 0);
  std::fill(&interRows[0][0], &interRows[0][0] + 3 * 8, 0);
  std::fill(std::begin(weights), std::end(weights), 0);
  std::fill(&nodeQp[0][0], &nodeQp[0][0] + 8 * 2, 0);
  uint8_t occupancy = 0;
  for (size_t n = f; n < e; n++) {
    const UrahtNode& node = cur.nodes[n];
    // Three code bits select the child: a code ending in 101 at this level goes to position 5.
    const int c = int((node.pos >> (level - 1)) & 7);
    weights[c] = node.weight;
    nodeQp[c][0] = node.qp[0] >> 4;
    nodeQp[c][1] = node.qp[1] >> 4;
    occupancy |= uint8_t(1 << c);
    if (isEncoder)
      for (int k = 0; k < K; k++)
        rows[k][c] = satShl(cur.attrs[n * K + k], kFixedPointFracBits);
  }
  mkWeightTree(weights);

  // Prediction decision, and the neighbour count the children's blocks
  // will test.
  int32_t* countNow = counts[now].data();
  auto setCounts = [&](int32_t v) { std::fill(countNow + f, countNow + e, v); };
  predicted = false;
  if (root) {
    // The root has no neighbours to count. The value 19 lets its children pass a
    // rahtPredictionThreshold0 of up to 19.
    setCounts(19);
  } else if (predLevel) {
    UrahtNode& parent = parents[b];
    parent.occupancy = occupancy;
    // A lone child leaves only the DC, which comes from the parent, so a prediction would have
    // nothing to improve.
    if (ext && e - f == 1) {
      setCounts(19);
    } else if (counts[now ^ 1][b] < pp.rahtPredictionThreshold0) {
      // A positive threshold then also stops the blocks below these children, until an only child
      // under ext sets the count back to 19.
      setCounts(0);
    } else {
      RahtNeighbours nb;
      findNeighbours(parents.data(), parents.data() + parents.size(), &parent,
                     cur.nodes.data(), shift, occupancy, nb,
                     pp.rahtSubnodePredictionEnabled);
      // Absent neighbours are negative indices. The count is stored for the children's blocks even
      // when it is too low to predict this one.
      const int32_t found = int32_t(
        std::count_if(std::begin(nb.parent), std::end(nb.parent), [](int32_t i) { return i >= 0; }));
      setCounts(found);
      if (found >= pp.rahtPredictionThreshold1) {
        predicted = true;
        int64_t limitLow = 0;
        int64_t limitHigh = 0;
        intraDcPred<ext>(K, nb, occupancy, means[now ^ 1].data(), means[now].data(), rows + K,
                         pp, limitLow, limitHigh);
        if (type1)
          interDcPred<ext>(K, occupancy, ref.attrs, ref.nodes, interRows, int32_t(f), limitLow,
                           limitHigh);
      }
    }
  }

  // The record the previous brick of this kind left for this block.
  stored = nullptr;
  // Blocks come in ascending code order and records were pushed in that order, so readPos only
  // moves forward and the search takes one pass per level.
  if (storeActive && interOn && readStore && size_t(storeLevel) < readStore->size()) {
    const auto& list = (*readStore)[size_t(storeLevel)];
    while (readPos < list.size() && list[readPos].position < code)
      readPos++;
    if (readPos < list.size() && list[readPos].position == code)
      stored = &list[readPos];
  }

  // The children's DC coefficients: sums divided by sqrt(w), predictions
  // multiplied by it.
  for (int c = 0; c < 8; c++) {
    const int64_t w = weights[c];
    if (w <= 1)
      continue;
    if (isEncoder)
      for (int k = 0; k < K; k++)
        rows[k][c] = normalise(rows[k][c], w);
    if (predicted) {
      const int64_t s = sqrtOf(w);
      for (int k = 0; k < K; k++) {
        const int64_t v = type1 && interRows[k][c] != 0 ? interRows[k][c] : rows[K + k][c];
        rows[K + k][c] = fixMul(v, s);
      }
    }
  }

  // The encoder transforms source and prediction in one call, since their rows are adjacent. The
  // decoder has only the prediction to transform; its coefficients come from the stream.
  if (isEncoder)
    fwdTransformBlock222(predicted ? 2 * K : K, rows, weights);
  else if (predicted)
    fwdTransformBlock222(K, rows + K, weights);

  for (int i = 0; i < 8; i++) {
    const int idx = kRahtScanOrder[i];
    // A weight of 0 marks a high pass that does not exist. The test depends on the geometry alone,
    // so encoder and decoder skip the same positions.
    if (idx == 0 || weights[24 + idx] != 0)
      coefficientStep(idx);
  }

  if (storeActive && writeStore && size_t(storeLevel) < writeStore->size())
    (*writeStore)[size_t(storeLevel)].push_back(record);

  if (!root) {
    // The parent's reconstructed DC replaces the predicted one. Without ext it has 2 fractional
    // bits, and the shift by 13 brings it to 15.
    const int64_t* dc = dcs[now ^ 1].data() + b * K;
    for (int k = 0; k < K; k++)
      rows[K + k][0] = ext ? dc[k] : satShl(dc[k], 13);
  }
  invTransformBlock222(K, rows + K, weights);

  size_t n = f;
  // Ascending c matches the node order, so n moves on only for occupied children.
  for (int c = 0; c < 8; c++) {
    if (!((occupancy >> c) & 1))
      continue;
    for (int k = 0; k < K; k++) {
      int64_t v = rows[K + k][c];
      // Without the extension a DC value keeps 2 fractional bits.
      dcs[now][n * K + k] = ext ? v : roundFixed(__int128(4) * v);
      if (weights[c] > 1)
        v = normalise(v, weights[c]);
      means[now][n * K + k] = toBuffer(v);
    }
    n++;
  }

  // A record that was used is passed over, so the next block starts its search behind it.
  if (stored)
    readPos++;
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::coefficientStep(int idx)
{
  // Below the root a block's DC comes from its parent.
  if (idx == 0 && !root)
    return;
  int64_t off0 = nodeQp[idx][0];
  int64_t off1 = nodeQp[idx][1];
  // The table has no entry for the DC, hence idx - 1; layers beyond its end use the node's offsets
  // alone.
  if (idx > 0 && layerIdx < int(qpSet.rahtAcCoeffQps.size())) {
    const auto& ac = qpSet.rahtAcCoeffQps[size_t(layerIdx)][size_t(idx - 1)];
    off0 += ac[0];
    off1 += ac[1];
  }
  const auto q = qpSet.quantizers64(qpLayer, off0, off1);
  // Only the DC of the root block under type 1 is coded against the previous brick's level.
  const bool rootDc = root && idx == 0 && T == 1;
  if (rootDc && raht.prevRootDc.size() != size_t(K))
    raht.prevRootDc.resize(size_t(K), 0);

  auto storedAt = [&](int k) { return stored ? stored->coefficients[k][idx] : 0; };

  if (isEncoder) {
    for (int k = 0; k < K; k++) {
      const int64_t s = storedAt(k);
      // A stored coefficient other than 0 takes the place of the intra prediction. It is
      // subtracted here and added back after the dequantisation, so the prediction row has to be 0
      // in between.
      if (s != 0) {
        rows[k][idx] = satSub(rows[k][idx], storedFixed(s));
        rows[K + k][idx] = 0;
      } else if (predicted) {
        rows[k][idx] = satSub(rows[k][idx], rows[K + k][idx]);
      }
    }
    int64_t residuals[3];
    for (int k = 0; k < K; k++)
      residuals[k] = rows[k][idx];
    const bool zero = rahtZeroCoefficients(residuals, K, qpLayer, nodeQp[idx], qpSet, zeroRun);
    for (int k = 0; k < K; k++) {
      const Quantizer& Q = q[std::min(k, 1)];
      int64_t v = 0;
      if (zero) {
        rows[k][idx] = 0;
      } else {
        v = rahtQuantize(fixRound(rows[k][idx]) * 256, Q);
        // Adds the dequantised residual to the prediction, as the decoder does. When the position
        // is zeroed, the prediction alone stays as the reconstruction.
        rows[K + k][idx] = satAdd(rows[K + k][idx], dequantFixed(v, Q));
      }
      int64_t written = v;
      if (rootDc) {
        if (interOn)
          written = v - raht.prevRootDc[size_t(k)];
        // Keeps the full level, not the difference: after 40 a level of 43 is written as 3, and
        // the next brick compares with 43. It is updated without inter prediction too, so that a
        // later brick has a base.
        raht.prevRootDc[size_t(k)] = int32_t(v);
      }
      putCoefficient(k, written);
    }
  } else {
    // Mirrors the encoder: where a stored coefficient applies, the intra prediction is dropped
    // before the residual is added.
    for (int k = 0; k < K; k++)
      if (storedAt(k) != 0)
        rows[K + k][idx] = 0;
    for (int k = 0; k < K; k++) {
      int64_t v = getCoefficient(k);
      if (rootDc) {
        // The sum is formed in 64 bits and saturated, because prevRootDc holds only 32.
        if (interOn)
          v = saturate32(v + raht.prevRootDc[size_t(k)]);
        raht.prevRootDc[size_t(k)] = int32_t(v);
      }
      rows[K + k][idx] = satAdd(rows[K + k][idx], dequantFixed(v, q[std::min(k, 1)]));
    }
  }
  coeffPos++;

  if (T == 0) {
    for (int k = 0; k < K; k++) {
      const int64_t s = storedAt(k);
      if (s != 0)
        rows[K + k][idx] = satAdd(rows[K + k][idx], storedFixed(s));
      // Records the complete reconstruction, prediction included, for a later brick to predict
      // from.
      if (storeActive)
        record.coefficients[k][idx] = toBuffer(rows[K + k][idx]);
    }
  }
}

template <bool isEncoder, bool ext>
void
UrahtProcess<isEncoder, ext>::sharedCodes(const int64_t* nodeMeans)
{
  std::vector<int64_t> out(size_t(N) * K);
  const RahtNodes& nodes = cur.nodes;
  // With a single code topDown has not run and cur.nodes is not cut to size, so its length cannot
  // serve as the count.
  const size_t unique = L == 1 ? 1 : nodes.size();
  size_t b = 0;
  size_t removedPos = 0;
  const uint64_t c2Root = isqrt(uint64_t(1) << 30);
  for (size_t u = 0; u < unique; u++) {
    const UrahtNode& node = nodes[u];
    const int64_t w = node.weight;
    const int64_t* m = nodeMeans + u * K;
    // An unshared code needs no further coefficient: the mean is the point's value.
    if (w == 1) {
      for (int k = 0; k < K; k++)
        out[b + k] = m[k];
      b += size_t(K);
      continue;
    }
    const auto q = qpSet.quantizers64(qpLayer, node.qp[0] >> 4, node.qp[1] >> 4);
    int64_t sum[3] = {0, 0, 0};
    int64_t dc[3];
    const int64_t s = sqrtOf(w);
    for (int k = 0; k < K; k++) {
      if (isEncoder)
        sum[k] = satShl(cur.attrs[u * K + k], kFixedPointFracBits);
      dc[k] = fixMul(ext ? m[k] : satShl(m[k], kFixedPointFracBits), s);
    }
    // Split the j-th removed point (weight 1) from the remaining j points.
    for (int64_t j = w - 1; j >= 1; j--) {
      const uint64_t a = irsqrt(uint64_t(j + 1));
      const int64_t c1 = int64_t((uint64_t(isqrt(uint64_t(j) << 30)) * a) >> 40);
      const int64_t c2 = int64_t((c2Root * a) >> 40);
      for (int k = 0; k < K; k++) {
        const Quantizer& Q = q[std::min(k, 1)];
        int64_t v;
        if (isEncoder) {
          const int64_t r =
            satShl(cur.removedAttrs[removedPos + size_t(j - 1) * K + k], kFixedPointFracBits);
          // After the subtraction sum covers the j points still together, and normalise turns it
          // into their DC.
          sum[k] = satSub(sum[k], r);
          const int64_t d = normalise(sum[k], j);
          // For points 10 and 13 with 13 removed, h is (13 - 10) * 0.707 = 2.12; equal values give
          // about 0.
          const int64_t h = satSub(fixMul(r, c1), fixMul(d, c2));
          v = rahtQuantize(fixRound(h) * 256, Q);
          putCoefficient(k, v);
        } else {
          v = getCoefficient(k);
        }
        const int64_t e = dequantFixed(v, Q);
        // The removed value is computed first because the next line overwrites dc. In the example,
        // before quantisation, dc = 16.26 gives 1.5 + 11.5 = 13 and leaves 11.5 - 1.5 = 10.
        const int64_t x = satAdd(fixMul(e, c1), fixMul(dc[k], c2));
        dc[k] = satSub(fixMul(dc[k], c1), fixMul(e, c2));
        out[b + size_t(j) * K + k] = toBuffer(x);
      }
      coeffPos++;
    }
    // What remains after the last split is a single point of weight 1, so its DC is its value.
    for (int k = 0; k < K; k++)
      out[b + k] = toBuffer(dc[k]);
    removedPos += size_t(w - 1) * K;
    b += size_t(w) * K;
  }

  // The attributes are replaced only now, in the encoder as well. With ext the buffer still has 15
  // fractional bits to round away.
  for (size_t i = 0; i < out.size(); i++)
    attributes[i] = saturate32(ext ? fixRoundHalfUp(out[i]) : out[i]);
}

template <bool isEncoder, bool ext>
void
uraht_process(const RahtPredictionParams& params, const QpSet& qpSet,
              const std::array<int32_t, 2>* pointQpOffsets, int32_t numPoints,
              int32_t numAttrs, const int64_t* positions, int32_t* attributes,
              int32_t* coefficients, AttributeInterPredParams& inter)
{
  // The rows and the local arrays have room for three components, so other counts are refused
  // before they are used as bounds.
  if (numAttrs < 1 || numAttrs > 3)
    throw std::logic_error("RAHT codes one to three components");
  UrahtProcess<isEncoder, ext>(params, qpSet, pointQpOffsets, numPoints, numAttrs, positions,
                               attributes, coefficients, inter)
    .run();
}

}  // namespace

void
regionAdaptiveHierarchicalTransform(const RahtPredictionParams& rahtPredParams,
                                    const QpSet& qpSet,
                                    const std::array<int32_t, 2>* pointQpOffsets,
                                    const int64_t* positions, int32_t* attributes,
                                    int32_t numAttrs, int32_t numPoints, int32_t* coefficients,
                                    bool rahtExtension, AttributeInterPredParams& interParams)
{
  // The run-time flag picks a template instance here, which spares the inner loops the test.
  if (rahtExtension)
    uraht_process<true, true>(rahtPredParams, qpSet, pointQpOffsets, numPoints, numAttrs,
                              positions, attributes, coefficients, interParams);
  else
    uraht_process<true, false>(rahtPredParams, qpSet, pointQpOffsets, numPoints, numAttrs,
                               positions, attributes, coefficients, interParams);
}

void
regionAdaptiveHierarchicalInverseTransform(const RahtPredictionParams& rahtPredParams,
                                           const QpSet& qpSet,
                                           const std::array<int32_t, 2>* pointQpOffsets,
                                           const int64_t* positions, int32_t* attributes,
                                           int32_t numAttrs, int32_t numPoints,
                                           int32_t* coefficients, bool rahtExtension,
                                           AttributeInterPredParams& interParams)
{
  // In this direction coefficients is only read and attributes only receives the result; what it
  // held before has no effect.
  if (rahtExtension)
    uraht_process<false, true>(rahtPredParams, qpSet, pointQpOffsets, numPoints, numAttrs,
                               positions, attributes, coefficients, interParams);
  else
    uraht_process<false, false>(rahtPredParams, qpSet, pointQpOffsets, numPoints, numAttrs,
                                positions, attributes, coefficients, interParams);
}

}  // namespace zel
