'use strict';
// Realistic item names and texts for the screenshots, shared by the fixture
// server and the run against the real program.

const PHOTOS = ['IMG_2041', '海边日落', 'IMG_2057', '会议白板', '猫咪午睡', 'IMG_2103', '发票截图', 'Screenshot_2025', '家庭合影', 'IMG_2188', '樱花', '菜单'];

const TEXTS = [
  '明天上午十点在三楼会议室开周会，记得带上季度报表。',
  'https://example.com/docs/veltosend/guide#pairing',
  '快递单号 SF1402 8833 9921，放在前台了',
  'Wi-Fi 密码：Velto-2025-home',
  '购物清单：牛奶、鸡蛋、全麦面包、番茄、洗衣液',
  '这段文字很长，用来看看卡片里三行截断的效果是不是自然：周末计划去西湖边走走，顺便去看看新开的书店和咖啡馆。',
  '验证码 482913，五分钟内有效',
  '地址：杭州市西湖区文三路 90 号 7 楼',
  '晚上七点半电影票两张，取票码 7731',
  'TODO: 修复上传进度条在窄屏下的对齐',
  '「文字与链接」会自动出现在这里',
];

module.exports = { PHOTOS, TEXTS };
