/*
 * Checks the colour conversions in both directions: a lossy 8-bit YCbCr pair and an exactly
 * reversible YCgCo-R pair. Colours are written in the order green, blue, red. The cloud
 * conversions rewrite colours in place, so a forward call followed by its inverse on the same
 * cloud is a round trip. Expected values are literals, or a copy of the input kept from before the
 * conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/PointSet3.h"
#include "processing/colour_space.h"

using namespace zel;
using Colour = ZELPointSet3::ColorType;

namespace {

// Makes one point at the origin per colour, so the point count and the colour list agree in
// length.
ZELPointSet3
colouredCloud(const std::vector<Colour>& colours)
{
  ZELPointSet3 c;
  c.positions.assign(colours.size(), Vec3<int32_t>(0, 0, 0));
  c.setColorsPresent(true);
  c.colors = colours;
  return c;
}

}  // namespace

TEST(Bt709, ForwardAndInverseValues)
{
  struct Case {
    Colour gbr, ycc, back;
  };
  const Case cases[] = {
    {{255, 255, 255}, {255, 128, 128}, {255, 255, 255}},
    {{0, 0, 0}, {0, 128, 128}, {0, 0, 0}},
    // Pure red: Cr 256 is clamped, and the way back loses a step.
    {{0, 0, 255}, {54, 99, 255}, {0, 0, 254}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transformGbrToYCbCrBt709(c.gbr), c.ycc) << c.gbr;
    EXPECT_EQ(transformYCbCrBt709ToGbr(c.ycc), c.back) << c.ycc;
  }
}

TEST(Bt709, ClampsToEightBitsAndWarnsAboutWiderColours)
{
  // White at 1023 has no chroma, so only luma needs clamping, to 255, and both chroma values stay
  // at the neutral 128.
  auto cloud = colouredCloud({{1023, 1023, 1023}, {10, 20, 30}});
  testing::internal::CaptureStderr();
  convertGbrToYCbCrBt709(cloud);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cloud.colors[0], Colour(255, 128, 128));
  EXPECT_NE(out.find("Warning: "), std::string::npos);

  // 8-bit colours convert silently.
  cloud = colouredCloud({{200, 10, 30}});
  testing::internal::CaptureStderr();
  convertGbrToYCbCrBt709(cloud);
  convertYCbCrBt709ToGbr(cloud);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Bt709, RoundTripStaysCloseForEightBitColours)
{
  // Lossy, but never by more than a couple of steps.
  for (int g = 0; g < 256; g += 15)
    for (int b = 0; b < 256; b += 17)
      for (int r = 0; r < 256; r += 13) {
        const Colour in(g, b, r);
        const Colour back = transformYCbCrBt709ToGbr(transformGbrToYCbCrBt709(in));
        for (int k = 0; k < 3; k++)
          ASSERT_LE(std::abs(int(back[k]) - int(in[k])), 3) << in << " -> " << back;
      }
}

TEST(YCgCoR, ForwardValues)
{
  struct Case {
    Colour gbr, stored;
  };
  // The first case works out as Co = 200 - 50 = 150, t = 50 + 75 = 125, Cg = 100 - 125 = -25 and Y
  // = 125 - 13 = 112. Halves round down, and both chroma values are stored with 256 added, giving
  // 231 and 406.
  const Case cases[] = {
    {{100, 50, 200}, {112, 231, 406}},
    {{0, 255, 0}, {63, 129, 1}},  // pure blue: Co -255, Cg -127
    {{0, 0, 0}, {0, 256, 256}},
    {{255, 255, 255}, {255, 256, 256}},
  };
  for (const auto& c : cases) {
    auto cloud = colouredCloud({c.gbr});
    convertGbrToYCgCoR(8, cloud);
    EXPECT_EQ(cloud.colors[0], c.stored) << c.gbr;
    convertYCgCoRToGbr(8, cloud);
    EXPECT_EQ(cloud.colors[0], c.gbr);
  }
}

TEST(YCgCoR, EveryEightBitColourReturnsExactly)
{
  // All 2^24 colours, one green value at a time.
  for (int g = 0; g < 256; g++) {
    std::vector<Colour> colours;
    colours.reserve(65536);
    for (int b = 0; b < 256; b++)
      for (int r = 0; r < 256; r++)
        colours.emplace_back(g, b, r);
    auto cloud = colouredCloud(colours);
    convertGbrToYCgCoR(8, cloud);
    uint16_t widest = 0;
    for (const auto& c : cloud.colors)
      widest = std::max({widest, c[0], c[1], c[2]});
    // Chroma differences span -255 to 255, so with the offset of 256 they are stored as 1 to 511.
    ASSERT_LT(widest, 512) << "coded value beyond the 9-bit range";
    convertYCgCoRToGbr(8, cloud);
    ASSERT_EQ(cloud.colors, colours) << "green " << g;
  }
}

TEST(YCgCoR, OutOfRangeInputIsClampedToTheCodedRange)
{
  // 16-bit values converted with 8-bit offsets would wrap; they are taken
  // as the largest representable value instead.
  auto cloud = colouredCloud({{1000, 40000, 3}, {255, 256, 0}});
  convertGbrToYCgCoR(8, cloud);
  convertYCgCoRToGbr(8, cloud);
  EXPECT_EQ(cloud.colors[0], Colour(255, 255, 3));
  EXPECT_EQ(cloud.colors[1], Colour(255, 255, 0));

  // The inverse clamps coded values that decode outside the range.
  cloud = colouredCloud({{511, 0, 511}, {0, 511, 0}});
  convertYCgCoRToGbr(8, cloud);
  // Components are unsigned, so a negative result that wrapped would also show up as a value above
  // 255.
  for (const auto& c : cloud.colors)
    for (int k = 0; k < 3; k++)
      EXPECT_LE(c[k], 255);
}

TEST(YCgCoR, WidestShiftFitsSixteenBits)
{
  // At 15 bits the offset is 32768 and chroma runs from -32767 to 32767, so stored values span 1
  // to 65535. One more bit would overflow the 16-bit component, hence the throw for 16 below.
  auto cloud = colouredCloud({{32767, 0, 32767}, {0, 32767, 0}, {12345, 23456, 7}});
  const auto in = cloud.colors;
  convertGbrToYCgCoR(15, cloud);
  convertYCgCoRToGbr(15, cloud);
  EXPECT_EQ(cloud.colors, in);
  EXPECT_THROW(convertGbrToYCgCoR(16, cloud), std::invalid_argument);
  EXPECT_THROW(convertYCgCoRToGbr(-1, cloud), std::invalid_argument);
}

TEST(ColourConversion, CloudsWithoutColoursAreLeftAlone)
{
  ZELPointSet3 empty;
  ZELPointSet3 uncoloured;
  uncoloured.positions = {{1, 2, 3}};
  uncoloured.setReflectancesPresent(true);
  uncoloured.reflectances = {77};
  for (ZELPointSet3* c : {&empty, &uncoloured}) {
    const ZELPointSet3 before = *c;
    convertGbrToYCbCrBt709(*c);
    convertYCbCrBt709ToGbr(*c);
    convertGbrToYCgCoR(8, *c);
    convertYCgCoRToGbr(8, *c);
    EXPECT_FALSE(c->hasColors());
    EXPECT_EQ(c->positions, before.positions);
    EXPECT_EQ(c->reflectances, before.reflectances);
  }
}
