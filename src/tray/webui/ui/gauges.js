// Drawing helpers for rings and bars.
const SVG = 'http://www.w3.org/2000/svg';

export function ringDashes(segments, circumference) {
  const out = [];
  let start = 0;
  for (const s of segments) {
    if (!(s.fraction > 0)) continue;
    const length = Math.min(s.fraction, 1 - start) * circumference;
    out.push({
      segment: s,
      dasharray: length.toFixed(2) + ' ' + (circumference - length).toFixed(2),
      dashoffset: (-start * circumference).toFixed(2),
    });
    start += s.fraction;
  }
  return out;
}

function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

export function ring({ segments, value, unit, caption, size }) {
  const px = size || 92;
  const stroke = Math.round(px * 0.09);
  const r = (px - stroke) / 2;
  const c = 2 * Math.PI * r;
  const wrap = document.createElement('div');
  wrap.className = 'ring';
  wrap.style.width = px + 'px';
  wrap.style.height = px + 'px';
  const svg = svgEl('svg', { width: px, height: px, viewBox: `0 0 ${px} ${px}` });
  const g = svgEl('g', { transform: `rotate(-90 ${px / 2} ${px / 2})` });
  g.appendChild(svgEl('circle', { class: 'ring-track', cx: px / 2, cy: px / 2, r, fill: 'none', 'stroke-width': stroke }));
  for (const d of ringDashes(segments || [], c)) {
    const arc = svgEl('circle', {
      cx: px / 2, cy: px / 2, r, fill: 'none', 'stroke-width': stroke,
      'stroke-dasharray': d.dasharray, 'stroke-dashoffset': d.dashoffset,
    });
    if (d.segment.color) arc.setAttribute('stroke', d.segment.color);
    g.appendChild(arc);
  }
  svg.appendChild(g);
  wrap.appendChild(svg);
  const mid = document.createElement('div');
  mid.className = 'ring-middle';
  const v = document.createElement('div');
  v.className = 'ring-value';
  v.textContent = unit ? `${value} ${unit}` : String(value);
  const cap = document.createElement('div');
  cap.className = 'ring-caption';
  cap.textContent = String(caption || '').toUpperCase();
  mid.append(v, cap);
  wrap.appendChild(mid);
  return wrap;
}

export function bars(points, { height } = {}) {
  const h = height || 40;
  const n = points.length;
  const svg = svgEl('svg', { class: 'bars', viewBox: `0 0 ${n * 3} ${h}`, preserveAspectRatio: 'none', height: h });
  svg.style.width = '100%';
  points.forEach((p, i) => {
    if (p === null || p === undefined) return;
    const bh = Math.max(p * h, 1);
    svg.appendChild(svgEl('rect', { x: i * 3, y: h - bh, width: 2, height: bh }));
  });
  return svg;
}

export function legendRow(color, label, value) {
  const row = document.createElement('div');
  row.className = 'legend-row';
  const left = document.createElement('span');
  const dot = document.createElement('span');
  dot.className = 'legend-dot';
  dot.style.background = color;
  const text = document.createElement('span');
  text.textContent = label;
  left.append(dot, text);
  const right = document.createElement('span');
  right.className = 'legend-value';
  right.textContent = value;
  row.append(left, right);
  return row;
}
