// Particle renderers: flat shapes, trails and lenses, and shaded or textured solids with
// their anti-aliased polygon fillers. Plain functions that blend ARGB words into a view.
//
// Every renderer writes only pixels inside the view's clip rectangle. A shape whose
// position, size or end point is not a finite number draws nothing.
#pragma once

#include <cstdint>

#include "effect.h"
#include "math_toolkit.h"
#include "pixel_toolkit.h"

// A point on the screen in pixels: x to the right, y downward.
struct ScreenPoint {
  float x = 0, y = 0;
};

// The colour with its alpha byte replaced by a (0..255).
inline ARGB WithAlpha(ARGB c, int32_t a) { return (c & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24); }
// The existing pixel d put over the particle colour s.
inline __attribute__((always_inline)) ARGB BlendUnder(ARGB s, ARGB d) { return AlphaOver(d, s); }

// Rows top .. bottom - 1 of a view. A renderer given them works its shape out whole, as it
// does for every row, and writes only those rows, so that bands of rows can draw it at once.
struct RowSpan {
  int32_t top = INT32_MIN, bottom = INT32_MAX;
};

// ---------------------------------------------------------------------------------------
// Trails. Each returns 1 when it reached its end point and 0 when it stopped at the edge.

// A one-pixel Bresenham trail from start to end, opaque at the start and fading to 0.
int32_t DrawPointTrailOver(float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out);
// The same trail with the existing pixels kept over it.
int32_t DrawPointTrailUnder(float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out);
// An anti-aliased line two pixels wide from the particle (px, py) to its tail (qx, qy).
int32_t DrawTrailAA(float px, float py, float qx, float qy, ARGB colour, const ImageView* out);
// The same line with the existing pixels kept over it.
int32_t DrawTrailAAUnder(float px, float py, float qx, float qy, ARGB colour, const ImageView* out);
// One of the four trails above, drawn only in rows top .. bottom - 1 (exactly as the whole
// trail draws there), so that bands of rows can draw it at once.
enum class TrailKind { PointOver, PointUnder, AAOver, AAUnder };
void DrawTrailRows(TrailKind kind, float x0, float y0, float x1, float y1, ARGB colour, const ImageView* out,
                   int32_t top, int32_t bottom);

// An anti-aliased trail's line, worked out from its ends as DrawTrailAA works it out before
// its first pixel, so that a caller that finds many trails at once can do this part in
// vector lanes: a = px - qx, b = qy - py, len = |PQ|, base = (a py + b px) / len, and the
// ends TruncToInt(p + 0.5), TruncToInt(q + 0.5).
struct TrailAALine {
  double a, b, len, base;
  int32_t x0, y0, x1, y1;
};
TrailAALine MakeTrailAALine(float px, float py, float qx, float qy);
// The line of finite ends at least 0.1 apart (len >= 0.1) drawn in rows top .. bottom - 1,
// exactly as DrawTrailAA (or, when under, DrawTrailAAUnder) draws it there; the other
// trails are DrawTrailRows' to draw.
void DrawTrailAALineRows(const TrailAALine& line, bool under, ARGB colour, const ImageView* out, int32_t top,
                         int32_t bottom);

// ---------------------------------------------------------------------------------------
// Flat shapes about a centre (cx, cy).

void DrawStar(float size, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows = {});
// With `moved` set every pixel of the drop drags a fading trail to (tailX, tailY).
void DrawDrop(float size, float cx, float cy, ARGB colour, const ImageView* out, float tailX, float tailY,
              int32_t moved);
// A triangle from the head to a base at the tail, as wide as `width` times the motion.
void DrawMotionPolygon(float width, ScreenPoint head, ScreenPoint tail, ARGB colour, const ImageView* out);
void DrawShadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows = {});
void DrawFadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows = {});
void DrawShadedFadedSphere(float radius, float cx, float cy, ARGB colour, const ImageView* out,
                           RowSpan rows = {});
void DrawBubble(float radius, float cx, float cy, ARGB colour, const ImageView* out, RowSpan rows = {});

// Lens modes: 0 convex, 1 concave, 2 and 3 brightness shift up and down, 4 and 5 alpha
// fade, 6 darken and fade; any other mode draws nothing. Profile 2 is the smooth
// profile, anything else the linear one. A null sampler means SampleNearestClamp.
void DrawLens(int32_t mode, float radius, float cx, float cy, const ImageView* src, const ImageView* out,
              int32_t alpha, int32_t profile, Sampler sampler, RowSpan rows = {});

// ---------------------------------------------------------------------------------------
// Anti-aliased convex polygon fillers. Pixels within one pixel outside an edge get a
// partial alpha.

void FillTriangleAA(ScreenPoint a, ScreenPoint b, ScreenPoint c, ARGB colour, const ImageView* out,
                    RowSpan rows = {});
void FillQuadAA(ScreenPoint a, ScreenPoint b, ScreenPoint c, ScreenPoint d, ARGB colour, const ImageView* out,
                RowSpan rows = {});

// Textured fillers: the source around (x0, y0) seen through the polygon, mapped through the
// model plane z = 0 of matrix m at scale s (a / M), alpha times `alpha` (0..1), shaded by
// (shade - 0.5) * 194. Nothing is drawn unless s is a positive finite number.
void FillTriangleTextured(const Vector3& centre, ScreenPoint a, ScreenPoint b, ScreenPoint c, const Matrix3& m,
                          float x0, float y0, float s, float alpha, float shade, const ImageView* src,
                          const ImageView* out, RowSpan rows = {});
void FillQuadTextured(const Vector3& centre, ScreenPoint a, ScreenPoint b, ScreenPoint c, ScreenPoint d,
                      const Matrix3& m, float x0, float y0, float s, float alpha, float shade, const ImageView* src,
                      const ImageView* out, RowSpan rows = {});

// ---------------------------------------------------------------------------------------
// Solids of half-size a at (px, py), turned by m and projected orthographically.

void DrawCubeShaded(float a, float px, float py, const Matrix3& m, const Vector3& light, ARGB colour,
                    const ImageView* out, RowSpan rows = {});
void DrawTetraShaded(float a, float px, float py, const Matrix3& m, const Vector3& light, ARGB colour,
                     const ImageView* out, RowSpan rows = {});
// Face 0 points up, face 1 (any non-zero face) points down.
void DrawPolyShaded(float a, float px, float py, const Matrix3& m, ARGB colour, int32_t face, const ImageView* out,
                    RowSpan rows = {});
void DrawSquareShaded(float a, float px, float py, const Matrix3& m, ARGB colour, const ImageView* out,
                      RowSpan rows = {});

// Textured solids: every face shows the source square of half-size maxSize around the
// texture origin (x0, y0).
void DrawCubeTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize, float x0,
                      float y0, float alpha, const ImageView* src, const ImageView* out, RowSpan rows = {});
void DrawTetraTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize,
                       float x0, float y0, float alpha, const ImageView* src, const ImageView* out,
                       RowSpan rows = {});
void DrawPolyTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize, float x0,
                      float y0, float alpha, int32_t face, const ImageView* src, const ImageView* out,
                      RowSpan rows = {});
void DrawSquareTextured(float a, const Vector3& centre, const Matrix3& m, const Vector3& light, float maxSize,
                        float x0, float y0, float alpha, const ImageView* src, const ImageView* out,
                        RowSpan rows = {});

// The sampler of the textured fillers, chosen once when the library is loaded.
Sampler TextureSampler();
