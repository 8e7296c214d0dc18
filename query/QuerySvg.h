#ifndef QUERY_QUERYSVG_H
#define QUERY_QUERYSVG_H

// An SVG picture written as text, shape by shape: rectangles, lines, polylines,
// dots and text. Every text and attribute value it writes is escaped for XML, so
// that no value can end an attribute or a text early; control characters, which
// XML 1.0 does not allow, are left out.

#include <string>
#include <utility>
#include <vector>

namespace query {

class CSvg {
public:
  CSvg(int width, int height);

  enum class Anchor { Start, Middle, End };

  void Rect(double x, double y, double w, double h, const std::string& fill, const std::string& stroke = "none");
  void Line(double x1, double y1, double x2, double y2, const std::string& stroke, double width);
  void Polyline(const std::vector<std::pair<double, double>>& points, const std::string& stroke, double width);
  void Dot(double x, double y, double radius, const std::string& fill);
  void Text(double x, double y, const std::string& text, Anchor anchor, int size, bool bold = false);

  // The whole document.
  std::string Document() const;

  // `text` with & < > " ' as entities and control characters but tab and line
  // ends left out.
  static std::string Escape(const std::string& text);

private:
  int m_width;
  int m_height;
  std::string m_body;  // the shapes, one element a line
};

}  // namespace query

#endif
