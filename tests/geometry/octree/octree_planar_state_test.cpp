/*
 * Checks the planar-mode state of the octree coder: how it takes switches and thresholds from the
 * parameter set, how per-axis rates and local density decide eligibility and adapt, and how the
 * plane buffer is laid out and copied. The eligibility cases overwrite the adaptive values of a
 * fresh state, so each stands alone. Buffer rows exist only after initPlanes. The last test covers
 * azimuth steps per laser.
 */
#include <gtest/gtest.h>

#include "geometry/octree/geometry_octree_planar.h"

using namespace zel;

namespace {

// Rates and density are set after construction, because the constructor starts them at 1024 and
// 4096. The thresholds 77, 99 and 113 become 1232, 1584 and 1808, sixteen times as large.
OctreePlanarState
stateWith(int rx, int ry, int rz, int density)
{
  GeometryParameterSet gps;
  gps.planarEnabled = true;
  gps.planarModeThreshold0 = 77;
  gps.planarModeThreshold1 = 99;
  gps.planarModeThreshold2 = 113;
  OctreePlanarState s(gps);
  s.rate[0] = rx, s.rate[1] = ry, s.rate[2] = rz;
  s.localDensity = density;
  return s;
}

}  // namespace

TEST(PlanarState, ConstructionFromTheParameterSet)
{
  GeometryParameterSet gps;
  OctreePlanarState off(gps);
  EXPECT_FALSE(off.planarBufferEnabled);
  EXPECT_FALSE(off.multiplePlanarEnabled);

  gps.planarEnabled = true;
  gps.multiplePlanarEnabled = true;
  gps.planarModeThreshold0 = 77;
  gps.planarModeThreshold1 = 99;
  gps.planarModeThreshold2 = 113;
  OctreePlanarState on(gps);
  EXPECT_TRUE(on.planarBufferEnabled);
  EXPECT_TRUE(on.multiplePlanarEnabled);
  EXPECT_EQ(on.rateThreshold[0], 1232);
  EXPECT_EQ(on.rateThreshold[1], 1584);
  EXPECT_EQ(on.rateThreshold[2], 1808);
  EXPECT_EQ(on.rate[1], 1024);
  EXPECT_EQ(on.localDensity, 4096);

  // The buffer can be switched off only in the angular mode, where the
  // parameter set carries the switch.
  gps.planarBufferDisabled = true;
  EXPECT_TRUE(OctreePlanarState(gps).planarBufferEnabled);
  gps.angularEnabled = true;
  EXPECT_FALSE(OctreePlanarState(gps).planarBufferEnabled);
}

TEST(PlanarState, EligibilityByRank)
{
  bool e[3];
  stateWith(1500, 1500, 1900, 3000).isEligible(e);
  EXPECT_FALSE(e[0]);  // rank 1: 1500 < 1584
  EXPECT_FALSE(e[1]);  // rank 2: 1500 < 1808
  EXPECT_TRUE(e[2]);   // rank 0: 1900 >= 1232

  // Density 3072 refuses every axis at the same rates, while 3000 above still let z through.
  stateWith(1500, 1500, 1900, 3072).isEligible(e);
  EXPECT_FALSE(e[0] || e[1] || e[2]);

  // Equal rates: the lower axis takes the better rank.
  stateWith(1600, 1600, 100, 0).isEligible(e);
  EXPECT_TRUE(e[0]);
  EXPECT_TRUE(e[1]);
  EXPECT_FALSE(e[2]);
  // Here z ties with x and outranks y; as rank 2 it would fail, since 1600 < 1808.
  stateWith(1600, 1300, 1600, 0).isEligible(e);
  EXPECT_TRUE(e[0]);   // rank 0
  EXPECT_TRUE(e[2]);   // rank 1: 1600 >= 1584
  EXPECT_FALSE(e[1]);  // rank 2
}

TEST(PlanarState, RateUpdate)
{
  auto s = stateWith(1024, 1024, 1024, 4096);
  // Child bits 0 to 3 share the lower x half but span both halves of y and z. The x rate rises to
  // 1028, the others fall to 1020, and four children hold the density at 4096.
  s.updateRate(0x0f, 4);  // planar in x only
  EXPECT_EQ(s.rate[0], (255 * 1024 + 2048 + 128) >> 8);
  EXPECT_EQ(s.rate[1], (255 * 1024 + 128) >> 8);
  EXPECT_EQ(s.rate[2], (255 * 1024 + 128) >> 8);
  EXPECT_EQ(s.localDensity, (255 * 4096 + 4096) >> 8);
  s.updateRate(0, 1);  // an empty byte counts as planar everywhere
  EXPECT_EQ(s.rate[1], (255 * ((255 * 1024 + 128) >> 8) + 2048 + 128) >> 8);
}

TEST(PlanarBuffer, ElementsRowsAndCopies)
{
  OctreePlanarBuffer::Elmt e;
  EXPECT_EQ(e.planeIdx(), -2);
  EXPECT_EQ(e.pos(), 0);
  for (int idx = -2; idx <= 1; idx++)
    for (int pos : {0, 17, 31}) {
      e.set(idx, pos);
      EXPECT_EQ(e.planeIdx(), idx);
      EXPECT_EQ(e.pos(), pos);
    }

  GeometryParameterSet gps;
  gps.planarEnabled = true;
  OctreePlanarState s(gps);
  EXPECT_EQ(s.planarBuffer.getBuffer(0), nullptr);
  s.initPlanes({3, 0, 40});  // deep levels clamp to the row size
  auto* x = s.planarBuffer.getBuffer(0);
  auto* y = s.planarBuffer.getBuffer(1);
  auto* z = s.planarBuffer.getBuffer(2);
  ASSERT_NE(x, nullptr);
  // Rows lie back to back: x takes 2^3 = 8 elements, y 2^0 = 1.
  EXPECT_EQ(y - x, 8);
  EXPECT_EQ(z - y, 1);
  z[(16384 + 5) & OctreePlanarBuffer::kMask].set(1, 3);
  EXPECT_EQ(z[5].planeIdx(), 1);  // coordinates 16384 apart share one element

  OctreePlanarState copy = s;
  // A copy owns its elements: values carry over, but later writes do not reach the source.
  EXPECT_NE(copy.planarBuffer.getBuffer(2), z);
  EXPECT_EQ(copy.planarBuffer.getBuffer(2)[5].planeIdx(), 1);
  copy.planarBuffer.getBuffer(2)[5].set(0, 0);
  EXPECT_EQ(z[5].planeIdx(), 1);

  s.initPlanes({3, 0, 2});
  EXPECT_EQ(s.planarBuffer.getBuffer(2)[1].planeIdx(), -2);
  GeometryParameterSet noBuffer = gps;
  noBuffer.planarBufferDisabled = true;
  noBuffer.angularEnabled = true;
  OctreePlanarState t(noBuffer);
  t.initPlanes({3, 3, 3});
  EXPECT_EQ(t.planarBuffer.getBuffer(0), nullptr);
}

TEST(AzimuthalPhiZi, StepsPerLaser)
{
  AzimuthalPhiZi phi(2, {1024, 2000});
  // Both divisions truncate: 6588397 / 1024 gives 6433. The inverse needs 64 bits, as 1024 << 30
  // is 2^40.
  EXPECT_EQ(phi.deltaPhi[0], 6588397 / 1024);
  EXPECT_EQ(phi.invDeltaPhi[0], (int64_t(1024) << 30) / 6588397);
  EXPECT_EQ(phi.deltaPhi[1], 3294);
}
