#version 440
// liquidMetal: an animated liquid-metal colour effect cut to a rounded rectangle or a capsule.
// After the pixel's position and colour it reads, in this order: bounds, time, cornerRadius
// (-1 = capsule), displayScale, backgroundColor, tintColor, repetition, softness, redShift,
// blueShift, distortion, contour and angleDegrees. Output is premultiplied, as Qt Quick blends.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec4 bounds;          // x, y, width, height in points
    float time;
    float cornerRadius;
    float displayScale;
    vec4 backgroundColor;
    vec4 tintColor;
    float repetition;
    float softness;
    float redShift;
    float blueShift;
    float distortion;
    float contour;
    float angleDegrees;
};

// The painted view: the colour the effect is applied to.
layout(binding = 1) uniform sampler2D source;

// Signed distance from a rounded box centred on the origin: negative inside.
float roundedBoxDistance(vec2 p, vec2 halfSize, float radius) {
    vec2 q = abs(p) - halfSize + radius;
    return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
}

// A reflection band: bright around whole numbers of x, its edges as soft as `softness`.
float band(float x) {
    float wave = 0.5 + 0.5 * cos(6.2831853 * x);
    float edge = 0.08 + softness;
    return smoothstep(0.5 - edge, 0.5 + edge, wave);
}

void main() {
    vec2 size = max(bounds.zw, vec2(1.0));
    vec2 halfSize = size * 0.5;
    vec2 p = qt_TexCoord0 * size - halfSize;
    float shortSide = min(size.x, size.y);

    float radius = cornerRadius < 0.0 ? shortSide * 0.5 : min(cornerRadius, shortSide * 0.5);
    float distance = roundedBoxDistance(p, halfSize, radius);
    // Anti-aliased over one device pixel.
    float coverage = clamp(0.5 - distance * max(displayScale, 1.0), 0.0, 1.0);

    // 0 on the outline, 1 deep inside.
    float depth = clamp(-distance / max(shortSide * 0.5, 1.0), 0.0, 1.0);
    vec2 uv = p / shortSide;
    float angle = radians(angleDegrees);
    vec2 direction = vec2(cos(angle), sin(angle));

    // The bands run across `direction`, bend along the outline (contour) and ripple (distortion).
    float bend = contour * 0.45 * pow(1.0 - depth, 2.0);
    float ripple = distortion * (sin(uv.x * 7.0 + time * 2.1) + cos(uv.y * 5.0 - time * 1.7 + uv.x * 3.0));
    float phase = dot(uv, direction) * repetition + bend + ripple - time;

    vec3 shine = vec3(band(phase - redShift * 0.12), band(phase), band(phase + blueShift * 0.12));
    vec3 colour = mix(backgroundColor.rgb, tintColor.rgb, shine * 0.8);
    // A thin lit rim along the outline.
    colour += tintColor.rgb * contour * 0.25 * pow(1.0 - depth, 8.0);

    float alpha = texture(source, qt_TexCoord0).a * coverage * qt_Opacity;
    fragColor = vec4(clamp(colour, 0.0, 1.0) * alpha, alpha);
}
