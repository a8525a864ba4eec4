// English texts of the built-in templates and their categories, for every interface but Chinese.

export interface TemplateInfo {
  id: string;
  category: string;
  category_name: string;
  name: string;
  description: string;
  use_cases: string[];
  tags: string[];
}

type TemplateTexts = { name: string; description: string; use_cases: string[]; tags: string[] };

const TEMPLATES: Record<string, TemplateTexts> = {
  'webp-default': {
    name: 'WebP compress + monthly archive',
    description:
      'Convert to WebP (quality 80, target ≤300KB with automatic quality fallback), filed by shooting year/month. The go-to general-purpose template.',
    use_cases: [
      'Archive & shrink images from chat apps and screenshots',
      'Batch-compress exported phone/camera photos by month',
      'Pre-process website/blog assets: drop originals, get WebP out',
    ],
    tags: ['WebP', 'Compress', 'Monthly archive'],
  },
  'avif-hires': {
    name: 'AVIF hi-res transcode',
    description: 'Convert to AVIF (quality 70) and skip images narrower than 1000px — keep the high-res set.',
    use_cases: [
      'High-performance web image pipeline: smaller at the same visual quality',
      'Slim down design asset libraries by filtering out thumbnails and screenshots',
    ],
    tags: ['AVIF', 'Hi-res', 'Small-image filter'],
  },
  'date-organize': {
    name: 'Archive only (no transcode)',
    description:
      'No transcoding, no compression — copy originals into year/month/day folders; processed originals move to _originals.',
    use_cases: [
      'Auto-organize phone/chat photos by date into album folders',
      'Archive scans, receipts and screenshots that must not be re-encoded',
    ],
    tags: ['Archive', 'By date', 'Lossless copy'],
  },
  'landscape-portrait': {
    name: 'Landscape / portrait folders',
    description:
      'Convert to WebP (quality 80) and split into landscape/portrait/square folders — EXIF rotation handled correctly.',
    use_cases: [
      'Sort e-commerce/content imagery: landscape covers, portrait details',
      'Split wallpaper libraries into landscape & portrait',
    ],
    tags: ['WebP', 'Orientation', 'EXIF-aware'],
  },
  'camera-organize': {
    name: 'Folders by camera',
    description:
      'Convert to WebP (quality 80) and file by camera model (sanitized as a safe folder name; no-EXIF images go to unknown).',
    use_cases: ["Multi-body photo workflows: archive each camera's cards separately", 'Filter assets by capture device'],
    tags: ['WebP', 'By camera', 'EXIF'],
  },
  'jpg-to-webp': {
    name: 'JPEG-only compress (protects transparency & animation)',
    description:
      'Convert only jpg/jpeg to WebP (quality 80); PNG/GIF/WebP pass through untouched — zero risk to transparency and animations. The safest default for website assets.',
    use_cases: [
      'Website/blog imagery: compress camera JPEGs, leave PNG screenshots alone',
      'Mixed-asset folders without accidentally breaking transparent or animated images',
    ],
    tags: ['WebP', 'JPEG only', 'Transparency-safe', 'Animation-safe'],
  },
  'oversize-slim': {
    name: 'Oversize slim (small images untouched)',
    description:
      'Only processes images whose original size exceeds 500KB (file.size) — WebP quality 82, target ≤500KB. Small and already-compressed images pass through.',
    use_cases: [
      'Long-term incremental album slimming: only touch what actually takes space',
      'Chat download folders: avoid re-compressing already-small images',
    ],
    tags: ['WebP', 'Size threshold', 'Incremental'],
  },
  'ext-sort': {
    name: 'Sort by file type (no transcode)',
    description:
      'No transcoding — files are copied into png/ jpg/ gif/ webp/ other/ folders by extension. One-shot cleanup for mixed folders, and the safe home for animated GIFs.',
    use_cases: [
      'Tidy download/asset folders: every format in its place',
      'Pre-split before transcoding tasks: GIFs go to gif/, never flattened',
    ],
    tags: ['Archive', 'By format', 'Lossless copy'],
  },
  'has-exif-only': {
    name: 'Camera originals only',
    description:
      'Only processes images with EXIF (camera/phone originals); web downloads, screenshots and chat images are skipped. Converts to AVIF (quality 75), filed by camera then year/month.',
    use_cases: [
      'Photography libraries: keep original shots, filter reference images',
      'Multi-device import folders: originals get high-fidelity AVIF',
    ],
    tags: ['AVIF', 'EXIF filter', 'By camera + date'],
  },
  'mp-filter': {
    name: 'High-resolution select',
    description:
      'Only processes images ≥12MP (width × height, EXIF-corrected); screenshots and thumbnails are skipped. Converts to AVIF (quality 72), split into landscape/portrait.',
    use_cases: [
      'Wallpaper/print asset libraries: keep only high-res originals',
      'Mixed import folders: automatically separate hi-res from screenshots',
    ],
    tags: ['AVIF', 'Megapixel filter', 'Orientation'],
  },
  'dual-output': {
    name: 'Original copy + WebP dual output',
    description:
      'One image, two destinations: originals kept in backup/, WebP (quality 80) in the output root. Demonstrates sequential multi-save.',
    use_cases: [
      'Conservative archiving: want the compressed version without losing originals',
      'Hand-off: give colleagues the WebP, keep your own originals',
    ],
    tags: ['WebP', 'Dual output', 'Original backup'],
  },
  'dual-format': {
    name: 'AVIF + WebP dual-format delivery',
    description:
      'Single input, multiple outputs: each image produces AVIF (quality 70, space-saving) and WebP (quality 82, compatibility fallback), filed into avif/ and webp/ folders.',
    use_cases: [
      'Image hosting/CDN multi-format delivery: AVIF for modern browsers, WebP as fallback',
      'Deliver one asset to multiple platforms, each taking the format it supports',
    ],
    tags: ['AVIF', 'WebP', 'Dual format', 'Multi-output'],
  },
  'smart-webp': {
    name: 'Size-based smart routing',
    description:
      'Large images (≥2MP) go AVIF quality 70 for maximum compression; small ones go WebP quality 90 to keep detail — one script, conditional operation lists.',
    use_cases: [
      'Folders mixing photos and screenshots: each gets the right strategy',
      'Fine-grained archives with both size and quality requirements',
    ],
    tags: ['AVIF', 'WebP', 'Conditional'],
  },
  minimal: {
    name: 'Minimal script (starter)',
    description:
      'Everything to WebP quality 80 in the output root. Shows how simple a script can be: convert-only — not even a save needed (the engine adds one).',
    use_cases: ['First run: get the pipeline working end-to-end', 'No-frills need: just convert everything to WebP'],
    tags: ['WebP', 'Starter', 'Minimal'],
  },
  'ecommerce-maxedge': {
    name: 'E-commerce master-image sizing',
    description:
      'Shrinks the longest edge to ≤1500px (scale, shrink-only) then WebP quality 82, filed by shooting year/month. Standardize images for platform uploads.',
    use_cases: ['Standardize product/content images for e-commerce platforms', 'Batch-normalize shop assets'],
    tags: ['WebP', 'Scale', 'Sizing'],
  },
  'thumb-pair': {
    name: 'Standard + thumbnail pair',
    description:
      '1600px standard in the output root, 320px thumbnail in thumb/, plus a backup copy. Demonstrates alternating scale and save — buffers are linear, so big first.',
    use_cases: ['Image libraries with standard + preview variants', 'Website thumbnail pipelines'],
    tags: ['Scale', 'Two variants', 'Thumbnail'],
  },
  'webp-maxkb': {
    name: 'Hard size cap (upload limits)',
    description:
      'Converts to WebP starting at quality 85 with a hard 500KB cap (engine iterates quality down automatically), filed by shooting year/month. Built for upload-size-limited platforms.',
    use_cases: ['Forum attachments, ticket systems, e-mail size limits', 'Any platform that rejects files over a size threshold'],
    tags: ['WebP', 'Size cap', 'High start quality'],
  },
};

const CATEGORIES: Record<string, string> = {
  compress: 'Convert & compress',
  organize: 'Organize',
  filter: 'Selective',
  multiout: 'Multi-output',
};

export function templateTexts(t: TemplateInfo, lang: string): TemplateTexts {
  const english = lang !== 'zh' && Object.hasOwn(TEMPLATES, t.id) ? TEMPLATES[t.id] : undefined;
  return english ?? { name: t.name, description: t.description, use_cases: t.use_cases, tags: t.tags };
}

export function categoryLabel(category: string, categoryName: string, lang: string): string {
  return lang !== 'zh' && Object.hasOwn(CATEGORIES, category) ? CATEGORIES[category] : categoryName;
}
