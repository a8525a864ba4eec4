// One JPEG to WebP q80 with sharp on one thread, as a whole process: the side-by-side partner of
// convert_bench and cwebp in compare_codecs.sh.
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);

const [input, output, quality = '80'] = process.argv.slice(2);
sharp(input).webp({ quality: Number(quality) }).toFile(output).catch((e) => {
  console.error(e.message);
  process.exit(1);
});
