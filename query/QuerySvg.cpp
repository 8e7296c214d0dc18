#include "query/QuerySvg.h"

#include <cstdio>

namespace query {

namespace {

// A coordinate or length, to a tenth of a pixel.
std::string Num(double v) {
  char t[32];
  snprintf(t, sizeof t, "%.1f", v);
  return t;
}

std::string Attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + CSvg::Escape(value) + "\"";
}

const char* AnchorName(CSvg::Anchor a) {
  switch (a) {
    case CSvg::Anchor::Middle:
      return "middle";
    case CSvg::Anchor::End:
      return "end";
    case CSvg::Anchor::Start:
      break;
  }
  return "start";
}

}  // namespace

CSvg::CSvg(int width, int height) : m_width(width), m_height(height) {}

std::string CSvg::Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
        break;
    }
  }
  return out;
}

void CSvg::Rect(double x, double y, double w, double h, const std::string& fill, const std::string& stroke) {
  m_body += "<rect" + Attr("x", Num(x)) + Attr("y", Num(y)) + Attr("width", Num(w)) + Attr("height", Num(h)) +
            Attr("fill", fill) + Attr("stroke", stroke) + "/>\n";
}

void CSvg::Line(double x1, double y1, double x2, double y2, const std::string& stroke, double width) {
  m_body += "<line" + Attr("x1", Num(x1)) + Attr("y1", Num(y1)) + Attr("x2", Num(x2)) + Attr("y2", Num(y2)) +
            Attr("stroke", stroke) + Attr("stroke-width", Num(width)) + "/>\n";
}

void CSvg::Polyline(const std::vector<std::pair<double, double>>& points, const std::string& stroke, double width) {
  std::string list;
  for (const auto& p : points) {
    if (!list.empty()) list += ' ';
    list += Num(p.first) + "," + Num(p.second);
  }
  m_body += "<polyline" + Attr("points", list) + Attr("fill", "none") + Attr("stroke", stroke) +
            Attr("stroke-width", Num(width)) + Attr("stroke-linejoin", "round") + Attr("stroke-linecap", "round") +
            "/>\n";
}

void CSvg::Dot(double x, double y, double radius, const std::string& fill) {
  m_body += "<circle" + Attr("cx", Num(x)) + Attr("cy", Num(y)) + Attr("r", Num(radius)) + Attr("fill", fill) +
            "/>\n";
}

void CSvg::Text(double x, double y, const std::string& text, Anchor anchor, int size, bool bold) {
  m_body += "<text" + Attr("x", Num(x)) + Attr("y", Num(y)) + Attr("text-anchor", AnchorName(anchor)) +
            Attr("font-size", std::to_string(size)) + Attr("font-weight", bold ? "bold" : "normal") + ">" +
            Escape(text) + "</text>\n";
}

std::string CSvg::Document() const {
  const std::string w = std::to_string(m_width);
  const std::string h = std::to_string(m_height);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\" font-family=\"sans-serif\">\n" + m_body + "</svg>\n";
}

}  // namespace query
