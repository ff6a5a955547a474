/*
 * Decodes a stream one payload at a time and hands finished frames to the callbacks. A geometry
 * brick fills the slice cloud, attribute bricks then colour that same slice, and the slice joins
 * the frame cloud only when a later payload shows that no more attributes can follow. A change of
 * the frame counter closes the frame: it is kept as a reference where prediction needs it, then
 * output or held for reordering. Parameter sets, entropy contexts and references live in the
 * decoder between calls, so payloads must arrive in stream order.
 */
#include "codec/decoder.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "attribute/AttributeDecoder.h"
#include "codec/engine_common.h"
#include "core/zel_chrono.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/octree/geometry_octree_decoder.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_decoder.h"
#include "geometry/trisoup/geometry_trisoup_decoder.h"
#include "syntax/io_hls.h"

namespace zel {

//============================================================================

namespace {

// Reports a stream that cannot be decoded. decompress catches the exception and turns it into a
// return value of -1.
[[noreturn]] void
refuse(const std::string& what)
{
  throw std::runtime_error(what);
}

// Mid-range of an attribute of bitdepth bits, the value of a point no
// brick has coded; a bit depth of 0 counts as 1.
uint16_t
midValue(int bitdepth)
{
  // The clamp keeps the shift within 0..31; 8 bits give 128.
  const int bd = std::clamp(bitdepth, 1, 32);
  return uint16_t(uint64_t(1) << (bd - 1));
}

// The k-th default value signalled for the attribute wins; a component without one falls back to
// mid-range.
uint16_t
defaultComponent(const AttributeDescription& desc, size_t k)
{
  const auto& values = desc.params.defaultValue;
  if (k < values.size())
    return uint16_t(uint32_t(values[k]));
  return midValue(desc.bitdepth);
}

}  // namespace

//============================================================================

ZELKORDecoder3::ZELKORDecoder3(const DecoderParams& p)
  : releaseContextsFromPoints(kReleaseContextsFromPoints), params(p)
{
  // init leaves the counter alone, so it gets its starting value here.
  frameCounter = 0;
  init();
}

ZELKORDecoder3::~ZELKORDecoder3() = default;

void
ZELKORDecoder3::init()
{
  frameOpen = false;
  awaitingFirstBrick = true;
  frameJustStarted = true;
  slicePending = false;
  sliceHasAttributes = false;
  // These point into the maps cleared below and must not outlive their entries.
  activeSps = nullptr;
  activeGps = nullptr;
  activeReference = nullptr;
  activeAttributeReference = nullptr;
  storedSps.clear();
  storedGps.clear();
  storedAps.clear();
  referenceFrames.clear();
  attributeReferenceFrames.clear();
  coarseReferences.clear();
  frameLayersSkipped = false;
  // No anchor, held frame or group survives: the stream starts afresh.
  biPredParams = BiPredictionDecodeParams();
  gofParams = HierarchicalGOFParams();
  attrInterPredParams = AttributeInterPredParams();
  frameAttributeReference = FrameAttributeReference();
  frameIsB = false;
  heldAnchorFrameNum = -1;
  octreeContexts = std::make_unique<GeometryOctreeContexts>();
  predGeomContexts = std::make_unique<PredGeomContexts>();
}

// Returns 0 for a payload handled, 1 for a payload type outside the known range and -1 for a
// failure. After a failure the members stay as the payload left them up to that point; nothing is
// rolled back. A null buf ends the stream and flushes what is left.
int
ZELKORDecoder3::decompress(const PayloadBuffer* buf, Callbacks* callbacks)
{
  try {
    return decompressPayload(buf, callbacks);
  }
  catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return -1;
  }
}

int
ZELKORDecoder3::decompressPayload(const PayloadBuffer* buf, Callbacks* callbacks)
{
  // No attribute brick can use the levels of detail of the last slice any
  // more at the end of the stream or at the next geometry brick (which
  // drops them anyway): they go before the slice joins its frame.
  if (!buf || buf->type == kGeometryBrick)
    attributeDecoder.reset();

  // A payload that can reveal a frame boundary first closes the slice
  // decoded last, so that it joins the frame it belongs to.
  if (!buf || buf->type == kGeometryBrick || buf->type == kFrameBoundaryMarker
      || buf->type == kAttributeParamInventory)
    closePendingSlice();

  if (!buf) {
    // No brick or inventory has activated parameter sets yet, so there is no frame to flush.
    if (!activeGps)
      return 0;
    if (activeGps->biPredictionEnabled) {
      // The last frame is placed as any other, so that whatever is still
      // held goes out in frame order.
      storeCurrentCloudAsBRef(callbacks);
      outputGOFCurrentCloud(callbacks);
      flushHeldFrames(callbacks);
      return 0;
    }
    // Nothing follows that could predict from this frame, so it is not stored as a reference.
    compensateZ();
    if (!awaitingFirstBrick)
      outputCurrentCloud(callbacks);
    return 0;
  }

  // The frame is finished before the payload itself is handled. outputFrame still describes the
  // old frame here, since only startFrame gives it the new number.
  if (dectectFrameBoundary(*buf)) {
    if (activeGps && activeGps->biPredictionEnabled) {
      storeCurrentCloudAsBRef(callbacks);
      outputGOFCurrentCloud(callbacks);
    } else {
      // The reference must be taken first: compensateZ changes frameCloud in place, and later
      // frames predict from the uncompensated points.
      storeCurrentCloudAsRef();
      compensateZ();
      if (!awaitingFirstBrick)
        outputCurrentCloud(callbacks);
    }
    // Makes the payload below open a new frame. Without it the new bricks would go out under the
    // old frame's number.
    frameOpen = false;
  }

  if (buf->type < 0 || buf->type >= 10)
    return 1;

  switch (buf->type) {
  case kSequenceParameterSet: {
    auto sps = parseSps(*buf);
    // Converted before storing, so that every later reader sees one form and storeFirst compares
    // like with like.
    convertXyzToStv(&sps);
    storeSps(std::move(sps));
    break;
  }

  case kGeometryParameterSet: {
    auto gps = parseGps(*buf);
    if (storedSps.empty())
      refuse("geometry parameter set before any sequence parameter set");
    // The conversion below needs a sequence parameter set. The one with the lowest id is taken, as
    // in activateParameterSets.
    activeSps = &storedSps.begin()->second;
    convertXyzToStv(*activeSps, &gps);
    storeGps(std::move(gps));
    break;
  }

  case kGeometryBrick:
    // A boundary marker or an attribute parameter inventory may have opened this frame already.
    if (!frameOpen)
      startFrame();
    attributeDecoder.reset();
    // Set before decoding, so the frame is still output at its end even if this brick fails.
    awaitingFirstBrick = false;
    return decodeGeometryBrick(*buf, callbacks);

  case kAttributeParameterSet: {
    auto aps = parseAps(*buf);
    if (storedSps.empty())
      refuse("attribute parameter set before any sequence parameter set");
    activeSps = &storedSps.begin()->second;
    convertXyzToStv(*activeSps, &aps);
    storeAps(std::move(aps));
    break;
  }

  case kAttributeBrick: decodeAttributeBrick(*buf); break;

  case kTileInventory: tileInventory = parseTileInventory(*buf); break;

  case kFrameBoundaryMarker:
    if (!frameOpen)
      startFrame();
    break;

  case kConstantAttribute: decodeConstantAttribute(*buf); break;

  case kAttributeParamInventory:
    if (!frameOpen)
      startFrame();
    decodeAttrParamInventory(*buf);
    break;

  case kUserData: parseUserData(*buf); break;
  }
  return 0;
}

//----------------------------------------------------------------------------

void
ZELKORDecoder3::closePendingSlice()
{
  // Makes the call harmless when no slice waits: after a failed brick, or when two payloads in a
  // row can reveal a boundary.
  if (!slicePending)
    return;
  slicePending = false;

  // Slice positions stay relative to the brick's origin until now, because each attribute brick
  // applies its own conversion to them and undoes it afterwards.
  translatePositions(sliceCloud, brickOrigin);
  frameCloud.append(std::move(sliceCloud));

  // This copy was taken in the attribute domain already, so it gets no translation.
  if (sliceHasAttributes)
    attributeReferenceCloud.append(std::move(attributeSliceCloud));
  sliceHasAttributes = false;
}

const SequenceParameterSet&
ZELKORDecoder3::requireActiveSps(const char* payload) const
{
  if (!activeSps)
    refuse(std::string(payload) + " before any sequence parameter set");
  return *activeSps;
}

// Reads just enough of a payload to learn its frame counter bits and compares them with the
// running counter. Payloads that carry no counter never start a frame. The inventory and the
// geometry brick also activate the parameter sets here, before the previous frame is closed.
bool
ZELKORDecoder3::dectectFrameBoundary(const PayloadBuffer& buf)
{
  uint32_t lsb = 0;
  switch (buf.type) {
  case kFrameBoundaryMarker:
    lsb = uint32_t(parseFrameBoundaryMarker(buf).frameCtrLsb);
    // A marker activates nothing itself; it relies on a parameter set or brick before it having
    // set activeSps.
    requireActiveSps("frame boundary marker");
    break;

  case kAttributeParamInventory: {
    const auto hdr = parseAttrParamInventoryHdr(buf);
    activateParameterSets();
    lsb = uint32_t(hdr.frameCtrLsb);
    break;
  }

  case kGeometryBrick: {
    parseGbhIds(buf);
    activateParameterSets();
    // The header is parsed again in decodeGeometryBrick; here only the counter matters, since the
    // old frame must be closed before the slice state is overwritten.
    lsb = uint32_t(parseGbh(*activeSps, *activeGps, buf).frameCtrLsb);
    break;
  }

  default: return false;
  }

  return rebuildFrameCounter(frameCounter, activeSps->frameCtrLsbBits, lsb);
}

void
ZELKORDecoder3::activateParameterSets()
{
  // The lowest ids win; the ids a brick names are not consulted.
  if (storedSps.empty() || storedGps.empty())
    refuse("brick before its sequence and geometry parameter sets");
  activeSps = &storedSps.begin()->second;
  activeGps = &storedGps.begin()->second;

  // Without inter prediction the null pointers tell the geometry and attribute paths that there is
  // no reference.
  if (activeSps->seqInterPredictionEnabled) {
    activeReference = &referenceFrames[activeSps->spsId];
    activeAttributeReference = &attributeReferenceFrames[activeSps->spsId];
  } else {
    activeReference = nullptr;
    activeAttributeReference = nullptr;
  }
}

namespace {

// The first copy of an id stays in force; a later one that differs is
// worth a word, since the stream then carries two meanings for one id.
template <typename Map, typename Set>
void
storeFirst(Map& map, int id, Set&& set, const char* what)
{
  auto it = map.find(id);
  // Since a stored set is never overwritten here, activeSps and activeGps keep pointing at
  // unchanged content when a set is repeated.
  if (it == map.end()) {
    map.emplace(id, std::forward<Set>(set));
    return;
  }
  if (!(it->second == set))
    std::cerr << "Warning: " << what << " " << id
              << " differs from the stored one and is ignored\n";
}

}  // namespace

void
ZELKORDecoder3::storeSps(SequenceParameterSet&& sps)
{
  const int id = sps.spsId;
  storeFirst(storedSps, id, std::move(sps), "sequence parameter set");
}

void
ZELKORDecoder3::storeGps(GeometryParameterSet&& gps)
{
  const int id = gps.gpsId;
  storeFirst(storedGps, id, std::move(gps), "geometry parameter set");
}

void
ZELKORDecoder3::storeAps(AttributeParameterSet&& aps)
{
  const int id = aps.apsId;
  storeFirst(storedAps, id, std::move(aps), "attribute parameter set");
}

void
ZELKORDecoder3::startFrame()
{
  const auto& sps = requireActiveSps("frame");
  frameJustStarted = true;
  frameOpen = true;
  frameLayersSkipped = false;
  // Provisional: under bi-prediction the frame's first geometry brick decides.
  frameIsB = false;
  // The frame boundary test has run for this payload by now, so the counter already belongs to the
  // new frame.
  outputFrame.frameNum = int32_t(frameCounter);
  outputFrame.setParametersFrom(sps, params.outputFpBits);
  emplaceRefFrame(sps);
}

//----------------------------------------------------------------------------
// Geometry bricks

int
ZELKORDecoder3::decodeGeometryBrick(const PayloadBuffer& buf, Callbacks* callbacks)
{
  std::cout << "positions bitstream size " << buf.size() << " B\n";

  const auto& sps = *activeSps;
  const auto& gps = *activeGps;

  const bool hasColour = findLabel(sps.attributeSets, AttributeLabel::kColour);
  const bool hasRefl = findLabel(sps.attributeSets, AttributeLabel::kReflectance);
  sliceCloud.clear();
  sliceCloud.resize(0);
  sliceCloud.setColorsPresent(hasColour);
  sliceCloud.setReflectancesPresent(hasRefl);
  sliceSpherical.clear();
  // The slice is replaced from here on; if decoding fails it must not
  // join the frame half-made.
  slicePending = false;
  sliceHasAttributes = false;

  const auto start = chrono::utime_inc_children_clock::now();

  int headerBytes = 0, footerBytes = 0;
  brickHeader = parseGbh(sps, gps, buf, &headerBytes, &footerBytes);
  // Guards the subtraction that yields dataBytes below, which would otherwise wrap to a huge
  // length.
  if (size_t(headerBytes) + size_t(footerBytes) > buf.size())
    refuse("geometry brick header and footer exceed the payload");
  previousSliceId = sliceId;
  // From here on attribute payloads are matched against this id.
  sliceId = brickHeader.sliceId;
  brickOrigin = brickHeader.sliceOrigin;

  if (gps.biPredictionEnabled) {
    // Prediction trees have no second reference.
    if (gps.geomTreeType && brickHeader.biPredFlag)
      refuse("geometry brick: a predictive-tree brick cannot be bi-predicted");
    // The first brick settles for the whole frame whether it is a B frame; later bricks can only
    // agree or be refused.
    if (frameJustStarted) {
      frameIsB = brickHeader.biPredFlag;
      startBiPredFrame(callbacks);
    } else if (brickHeader.biPredFlag != frameIsB) {
      refuse("geometry brick: bi-prediction flag unlike that of its frame's first brick");
    }
  }

  // The predictive inter reference moves on once per frame, at the
  // frame's first brick, with the motion that brick's header carries.
  if (gps.geomTreeType) {
    // The first frame has nothing to predict from, so only the motion switch is set. From then on
    // the motion is appended before updateFrame, which moves the reference.
    if (frameCounter == 0) {
      predGeomPredictor.globalMotionEnabled = gps.globalMotionEnabled;
    } else if (frameJustStarted) {
      if (gps.globalMotionEnabled)
        predGeomPredictor.appendFrameMotion(brickHeader);
      predGeomPredictor.updateFrame(gps);
    }
  }

  // Partial decoding codes a slice's geometry and attributes only in part,
  // so it cannot hand on the contexts that a continuing brick starts from.
  // Decoding the slice twice (in full for the contexts) would double the
  // work that partial decoding is asked to save; such a stream is refused.
  if (contextsOfPartialSlice && continuesContexts(sps, brickHeader))
    refuse(
      "geometry brick of slice " + std::to_string(sliceId)
      + " continues the entropy contexts of a partially decoded slice: a stream "
        "whose slices continue their contexts decodes only in full (without "
        "skipOctreeLayers or decodeMaxPoints)");
  // Either starts fresh contexts or leaves those of the previous slice in place, as the header
  // asks. It comes after the refusal above, so partial contexts are never continued.
  startContextsUnlessContinued(
    sps, brickHeader, octreeContexts, *predGeomContexts, attributeContexts);

  // A point limit replaces skipOctreeLayers anew for each brick, using the per-level counts in its
  // footer. Without that metadata the configured value stays in force.
  if (params.decodeMaxPoints > 0 && gps.pointCountMetadata)
    params.skipOctreeLayers = layersToSkipForPointLimit(
      brickHeader.footer.octreeLvlPointCounts,
      brickHeader.footer.pointCountMinus1, params.decodeMaxPoints);

  // The coders may rearrange the bytes of later streams in place.
  const size_t dataBytes = buf.size() - size_t(headerBytes) - size_t(footerBytes);
  brickData.assign(
    reinterpret_cast<const uint8_t*>(buf.data()) + headerBytes,
    reinterpret_cast<const uint8_t*>(buf.data()) + headerBytes + dataBytes);
  decodeGeometrySlice(brickData.data(), brickData.size());
  // layersSkipped was set by the call above. The flag is remembered for the next geometry brick,
  // which may ask to continue these contexts.
  contextsOfPartialSlice = layersSkipped > 0;
  // Any stored sequence parameter set that allows continuation counts, not only the active one.
  bool continuable = false;
  for (const auto& [id, stored] : storedSps)
    continuable |= stored.entropyContinuationEnabled || stored.InterEntropyContinuationEnabled;
  releaseContextsAfterSlice(
    continuable, sliceCloud.getPointCount(), releaseContextsFromPoints, octreeContexts);

  // Points that no attribute brick reaches keep these values.  They are
  // set once the geometry decoder has grown the slice to the points the
  // brick really holds, which spares a large allocation up front for a
  // brick that only claims many points.
  if (const auto* desc = findLabel(outputFrame.attrDesc, AttributeLabel::kColour)) {
    const Vec3<uint16_t> colour(
      defaultComponent(*desc, 0), defaultComponent(*desc, 1),
      defaultComponent(*desc, 2));
    std::fill(sliceCloud.colors.begin(), sliceCloud.colors.end(), colour);
  }
  if (const auto* desc =
        findLabel(outputFrame.attrDesc, AttributeLabel::kReflectance)) {
    std::fill(
      sliceCloud.reflectances.begin(), sliceCloud.reflectances.end(),
      defaultComponent(*desc, 0));
  }

  biPredParams.previousWasB = brickHeader.biPredFlag;
  // Anchor numbers move on once per frame that is not a B frame, at its first brick: after anchors
  // 0 and 4 the pair is previous 0, current 4.
  if (gps.biPredictionEnabled && !brickHeader.biPredFlag && frameJustStarted) {
    biPredParams.previousAnchorFrameNum = biPredParams.anchorFrameNum;
    biPredParams.anchorFrameNum = outputFrame.frameNum;
  }
  // Cleared only after everything above has tested it. If decoding throws, it stays true and the
  // next brick still counts as the frame's first.
  frameJustStarted = false;
  // Only a slice decoded to the end may receive attributes and join the frame.
  slicePending = true;

  const auto end = chrono::utime_inc_children_clock::now();
  std::cout << "positions processing time (user): "
            << elapsedSeconds(end - start) << " s\n"
            << std::endl;
  return 0;
}

// Decodes one slice's geometry into sliceCloud by prediction tree, trisoup or octree, as the
// geometry parameter set selects. Each path sets layersSkipped, which the attribute decoder and
// the check for continued contexts read afterwards.
void
ZELKORDecoder3::decodeGeometrySlice(const uint8_t* data, size_t length)
{
  const auto& sps = *activeSps;
  const auto& gps = *activeGps;

  EntropyDecoderWrapper aec;
  aec.setBuffer(length, data);
  aec.enableBypassStream(sps.cabac_bypass_stream_enabled_flag);
  aec.setBypassBinCodingWithoutProbUpdate(sps.bypassBinCodingWithoutProbUpdate);
  aec.start();

  if (gps.geomTreeType) {
    // The tree also fills sliceSpherical, which the attribute path can reuse for spherical
    // coordinates.
    predGeomPredictor.startBrick(brickHeader.interPredFlag);
    decodePredictiveGeometry(
      gps, brickHeader, sliceCloud, &sliceSpherical, predGeomPredictor,
      *predGeomContexts, aec);
    // Hands this slice's points to the predictor, so that a later frame can predict from them.
    if (gps.interPredictionEnabled)
      predGeomPredictor.insertCodedPoints(sliceSpherical);
    layersSkipped = 0;
    return;
  }

  // An inter brick predicts from its reference as the encoder had it,
  // which a frame decoded with levels skipped is not.
  const auto refuseCoarseReference = [&] {
    if (brickHeader.interPredFlag && coarseReferences[sps.spsId])
      refuse("inter-predicted geometry whose reference frame was decoded with octree "
             "levels skipped");
  };

  // A trisoup brick rebuilds its points from the leaf blocks: it decodes
  // every level, whatever the levels to skip.
  if (gps.trisoupEnabled) {
    refuseCoarseReference();
    decodeGeometryTrisoup(
      gps, brickHeader, sliceCloud, *octreeContexts, aec, activeReference,
      sps.seqOrigin);
    layersSkipped = 0;
    return;
  }

  const int levels = int(brickHeader.octreeLvlAxisMasks.size());
  // Clamped to the levels the brick has: asking for 15 of 12 skips 12, and a negative request
  // skips none.
  const int skip = std::clamp(params.skipOctreeLayers, 0, levels);
  if (brickHeader.interPredFlag) {
    if (skip > 0)
      refuse("inter-predicted geometry cannot be decoded with octree levels skipped "
             "(skipOctreeLayers, decodeMaxPoints)");
    refuseCoarseReference();
  }
  // One slice with skipped levels marks the whole frame, and storeCurrentCloudAsRef passes the
  // mark on to the frame's reference entry.
  frameLayersSkipped |= skip > 0;
  if (skip > 0) {
    decodeGeometryOctreeScalable(
      gps, brickHeader, skip, sliceCloud, *octreeContexts, aec,
      activeReference, biPredParams.referenceCloud, sps.seqOrigin);
  } else {
    decodeGeometryOctree(
      gps, brickHeader, sliceCloud, *octreeContexts, aec, activeReference,
      biPredParams.referenceCloud, sps.seqOrigin);
  }
  layersSkipped = skip;
}

//----------------------------------------------------------------------------
// Attribute bricks

void
ZELKORDecoder3::decodeAttributeBrick(const PayloadBuffer& buf)
{
  // Decodes one attribute of the pending slice. The positions are moved to the attribute domain,
  // the reference is cut to the slice's box, the values are decoded, and the positions are moved
  // back so that the next attribute starts from the same state.
  const auto& sps = requireActiveSps("attribute brick");
  const auto ids = parseAbhIds(buf);

  auto apsIt = storedAps.find(ids.apsId);
  if (apsIt == storedAps.end())
    refuse("attribute brick names unknown attribute parameter set "
           + std::to_string(ids.apsId));
  const auto& aps = apsIt->second;
  if (ids.attrIdx < 0 || size_t(ids.attrIdx) >= sps.attributeSets.size())
    refuse("attribute brick names attribute " + std::to_string(ids.attrIdx)
           + " beyond the sequence's attributes");
  // Both tests are needed: a geometry brick that failed has already set sliceId but left
  // slicePending false.
  if (!slicePending || ids.sliceId != sliceId)
    refuse("attribute brick of slice " + std::to_string(ids.sliceId)
           + " without its geometry brick");
  const auto& desc = sps.attributeSets[ids.attrIdx];

  attributeSliceIds.resize(sps.attributeSets.size());
  attributeContexts.resize(sps.attributeSets.size());

  int headerBytes = 0;
  auto abh = parseAbh(sps, aps, buf, &headerBytes);
  if (size_t(headerBytes) > buf.size())
    refuse("attribute brick header exceeds the payload");

  const bool biPred = activeGps->biPredictionEnabled != 0;
  attrInterPredParams.refDistanceOffset = 1;
  // Set before useHeldAnchor, which reads it to choose between joining the anchor's points and
  // using the anchor alone.
  attrInterPredParams.enableAttrInterPred =
    aps.attributeInterPredictionEnabled && abh.attrInterPredFlag;
  // Starts from the parameter set for each brick, because useHeldAnchor may halve it: 128 becomes
  // 64 when the anchor joins.
  abh.attrInterPredSearchRange = aps.attrInterPredSearchRange;

  AnchorAttributes anchorUse = AnchorAttributes::kUnused;
  if (biPred)
    anchorUse = useHeldAnchor(
      attrInterPredParams, biPredParams.attributeState,
      aps.attributeInterPredictionEnabled, !abh.attrInterRefUnsuitable, frameIsB,
      abh.attrInterPredSearchRange);
  else
    biPredParams.attributeState.enableAttrInterPred = false;
  // Must follow useHeldAnchor, which may replace the whole state with the anchor's.
  setRahtInterPrediction(attrInterPredParams, aps, desc);

  // A decoder that reports itself reusable is kept from the slice's previous attribute, which
  // saves building its structures again.
  if (!attributeDecoder || !attributeDecoder->isReusable(aps, abh))
    attributeDecoder = makeAttributeDecoder();

  const auto start = chrono::utime_inc_children_clock::now();

  std::vector<Vec3<int32_t>> cartesian;
  if (aps.spherical_coord_flag) {
    // Kept aside because the conversion overwrites the positions, and the Cartesian ones are
    // needed again at the end.
    cartesian = sliceCloud.positions;
    toAttributeSphericalPositions(
      sliceCloud, sliceSpherical, *activeGps, brickHeader, aps,
      attrInterPredParams.enableAttrInterPred
        || biPredParams.attributeState.enableAttrInterPred,
      sphericalOffset, attrInterPredParams.referencePointCloud);
  } else {
    // Moves the slice to frame coordinates, where the reference points lie.
    translatePositions(sliceCloud, brickOrigin);
  }

  if (activeAttributeReference) {
    // Only the reference points inside the slice's box can be neighbours.
    if (biPred) {
      frameAttributeReference.setBrickReference(
        attrInterPredParams, biPredParams.attributeState, anchorUse,
        positionBox(sliceCloud));
    } else {
      // The stored cloud is copied and only the copy is cropped, since other slices of the frame
      // need other parts of it.
      attrInterPredParams.referencePointCloud = activeAttributeReference->cloud;
      cropToBox(attrInterPredParams.referencePointCloud, positionBox(sliceCloud));
    }
  }
  // Called with the final reference, once cropping is done and before any value is decoded.
  if (onAttributeReference)
    onAttributeReference(attrInterPredParams, sliceCloud);

  const size_t codedBytes = buf.size() - size_t(headerBytes);
  attributeDecoder->decode(
    sps, desc, aps, abh, brickHeader.footer.pointCountMinus1, layersSkipped,
    reinterpret_cast<const uint8_t*>(buf.data()) + headerBytes, codedBytes,
    attributeContexts[ids.attrIdx], sliceCloud, attrInterPredParams);

  // The slice in the attribute domain is what the next slice and the next
  // frame predict from; under bi-prediction the frame's end sets it.  The
  // frame's attribute-domain cloud is only kept as a reference.
  if (sps.seqInterPredictionEnabled || biPred)
    attributeSliceCloud = sliceCloud;
  // Taken before the positions are restored below, so the copy is in the attribute domain.
  if (!biPred)
    attrInterPredParams.referencePointCloud = sliceCloud;
  // Undoes the conversion made above. closePendingSlice adds the origin itself, so positions left
  // translated would be shifted twice.
  if (aps.spherical_coord_flag)
    sliceCloud.positions = std::move(cartesian);
  else
    untranslatePositions(sliceCloud, brickOrigin);

  attributeSliceIds[ids.attrIdx] = sliceId;
  // Tells closePendingSlice that attributeSliceCloud holds this slice and belongs in the frame's
  // attribute reference.
  sliceHasAttributes = sps.seqInterPredictionEnabled || biPred;

  const auto end = chrono::utime_inc_children_clock::now();
  std::cout << desc.label << "s bitstream size " << buf.size() << " B\n"
            << desc.label << "s processing time (user): "
            << elapsedSeconds(end - start) << " s\n"
            << std::endl;
}

// Gives every point of the pending slice the same value, overwriting the defaults set after
// geometry decoding. Like an attribute brick, it must follow the geometry brick of its slice.
void
ZELKORDecoder3::decodeConstantAttribute(const PayloadBuffer& buf)
{
  const auto& sps = requireActiveSps("constant attribute");
  const auto ca = parseConstantAttribute(sps, buf);
  if (!slicePending || ca.sliceId != sliceId)
    refuse("constant attribute of slice " + std::to_string(ca.sliceId)
           + " without its geometry brick");

  const auto& desc = sps.attributeSets[ca.attrIdx];
  if (desc.label.knownLabel == AttributeLabel::kColour) {
    if (ca.values.size() < 3 || !sliceCloud.hasColors())
      refuse("constant colour attribute without three values");
    const Vec3<uint16_t> colour(
      uint16_t(uint32_t(ca.values[0])), uint16_t(uint32_t(ca.values[1])),
      uint16_t(uint32_t(ca.values[2])));
    std::fill(sliceCloud.colors.begin(), sliceCloud.colors.end(), colour);
  } else if (desc.label.knownLabel == AttributeLabel::kReflectance) {
    if (ca.values.empty() || !sliceCloud.hasReflectances())
      refuse("constant reflectance attribute without a value");
    std::fill(
      sliceCloud.reflectances.begin(), sliceCloud.reflectances.end(),
      uint16_t(uint32_t(ca.values[0])));
  }
}

void
ZELKORDecoder3::decodeAttrParamInventory(const PayloadBuffer& buf)
{
  const auto hdr = parseAttrParamInventoryHdr(buf);
  if (hdr.attrIdx < 0 || size_t(hdr.attrIdx) >= outputFrame.attrDesc.size())
    refuse("attribute parameter inventory names attribute "
           + std::to_string(hdr.attrIdx) + " beyond the frame's attributes");
  // Changes the description held by the output frame, not the stored sequence parameter set.
  // Default values for points without attributes are read from it, so an inventory affects the
  // geometry bricks that come after it.
  auto& desc = outputFrame.attrDesc[hdr.attrIdx];
  parseAttrParamInventory(desc, buf, desc.params);
}

//----------------------------------------------------------------------------
// References and output

void
ZELKORDecoder3::emplaceRefFrame(const SequenceParameterSet& sps)
{
  if (!sps.seqInterPredictionEnabled)
    return;
  // try_emplace leaves an existing entry alone, so the cloud stored from the previous frame
  // survives the start of a new one.
  referenceFrames.try_emplace(sps.spsId, outputFrame);
  attributeReferenceFrames.try_emplace(sps.spsId, outputFrame);
}

void
ZELKORDecoder3::storeCurrentCloudAsRef()
{
  if (!activeSps || !activeSps->seqInterPredictionEnabled || awaitingFirstBrick)
    return;
  // Copied, because the frame still has to be output after this.
  referenceFrames[activeSps->spsId].cloud = frameCloud;
  coarseReferences[activeSps->spsId] = frameLayersSkipped;
  auto& attrRef = attributeReferenceFrames[activeSps->spsId];
  attrRef.cloud.clear();
  attrRef.cloud.resize(0);
  // The attribute-domain cloud has no other use, so it is swapped instead of copied; the emptied
  // cloud it receives collects the next frame's slices.
  std::swap(attrRef.cloud, attributeReferenceCloud);
}

void
ZELKORDecoder3::compensateZ()
{
  // Does nothing until a geometry parameter set is active and asks for compensation.
  if (!activeGps || !activeGps->zCompensationEnabled)
    return;
  const auto& sps = *activeSps;
  const Rational scale(
    int32_t(uint32_t(sps.unitLengthDenominator) * 1000u),
    sps.unitLengthNumerator);
  compensateZCoordinate(
    frameCloud, activeGps, scale, activeGps->lidarHeadPosition,
    outputFrame.outputUnitLength, outputFrame.outputOrigin);
}

void
ZELKORDecoder3::outputCurrentCloud(Callbacks* callbacks)
{
  if (awaitingFirstBrick)
    return;
  // Lends the cloud to outputFrame without a copy. The swap back after the callback means that the
  // cloud is there only during the call; a receiver that needs it longer must copy it.
  std::swap(frameCloud, outputFrame.cloud);
  scaleGeometry(outputFrame.cloud, activeSps->globalScale, outputFrame.outputFpBits);
  if (callbacks)
    callbacks->onOutputCloud(outputFrame);
  std::swap(frameCloud, outputFrame.cloud);
  // Empties the frame cloud, so the next frame's slices are appended to nothing.
  frameCloud.release();
}

}  // namespace zel
