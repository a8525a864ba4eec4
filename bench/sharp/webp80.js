// Times sharp converting one JPEG to WebP q80 on one thread; prints the median of the runs in ms.
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);

const [input, runs = '5'] = process.argv.slice(2);
(async () => {
  const times = [];
  for (let i = 0; i < Number(runs); i++) {
    const start = process.hrtime.bigint();
    await sharp(input).webp({ quality: 80 }).toBuffer();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(1));
})();
