import QtQuick

// The small line icons of the preferences: "gear", "puzzle", "info" and "shield".
Canvas {
    id: icon
    property string kind: "gear"
    property color color: "black"
    width: 17
    height: 17
    antialiasing: true
    onColorChanged: requestPaint()
    onKindChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const w = width, h = height, cx = w / 2, cy = h / 2;
        ctx.strokeStyle = icon.color;
        ctx.fillStyle = icon.color;
        ctx.lineWidth = Math.max(1.2, w / 12);
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        if (kind === "gear") {
            const r = w * 0.30;
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4;
                ctx.beginPath();
                ctx.moveTo(cx + Math.cos(a) * r, cy + Math.sin(a) * r);
                ctx.lineTo(cx + Math.cos(a) * w * 0.46, cy + Math.sin(a) * h * 0.46);
                ctx.stroke();
            }
            ctx.beginPath();
            ctx.arc(cx, cy, r, 0, Math.PI * 2);
            ctx.stroke();
            ctx.beginPath();
            ctx.arc(cx, cy, w * 0.11, 0, Math.PI * 2);
            ctx.stroke();
        } else if (kind === "puzzle") {
            const s = w * 0.14;
            ctx.beginPath();
            ctx.moveTo(s, h * 0.30);
            ctx.lineTo(w * 0.38, h * 0.30);
            ctx.arc(w * 0.5, h * 0.24, w * 0.12, Math.PI * 0.85, Math.PI * 0.15, false);
            ctx.lineTo(w * 0.62, h * 0.30);
            ctx.lineTo(w - s, h * 0.30);
            ctx.lineTo(w - s, h * 0.48);
            ctx.arc(w * 0.80, h * 0.60, w * 0.11, -Math.PI * 0.45, Math.PI * 0.45, false);
            ctx.lineTo(w - s, h - s);
            ctx.lineTo(s, h - s);
            ctx.closePath();
            ctx.stroke();
        } else if (kind === "info") {
            ctx.beginPath();
            ctx.arc(cx, cy, w * 0.42, 0, Math.PI * 2);
            ctx.stroke();
            ctx.beginPath();
            ctx.arc(cx, h * 0.30, w * 0.06, 0, Math.PI * 2);
            ctx.fill();
            ctx.beginPath();
            ctx.moveTo(cx, h * 0.44);
            ctx.lineTo(cx, h * 0.74);
            ctx.stroke();
        } else if (kind === "shield") {
            ctx.beginPath();
            ctx.moveTo(cx, h * 0.08);
            ctx.lineTo(w * 0.86, h * 0.22);
            ctx.quadraticCurveTo(w * 0.86, h * 0.78, cx, h * 0.94);
            ctx.quadraticCurveTo(w * 0.14, h * 0.78, w * 0.14, h * 0.22);
            ctx.closePath();
            ctx.stroke();
            ctx.strokeRect(w * 0.36, h * 0.48, w * 0.28, h * 0.22);
            ctx.beginPath();
            ctx.arc(cx, h * 0.48, w * 0.10, Math.PI, 0);
            ctx.stroke();
        }
    }
}
