// The driven page's behaviour: what the WebDriver tests click and read.
const $ = (id) => document.getElementById(id);
$("greet").addEventListener("click", (event) => {
  $("greeting").textContent = `Hello, ${$("name").value}` + (event.isTrusted ? "" : " (untrusted)");
});
$("ask").addEventListener("click", () => {
  $("answer").textContent = String(confirm("Go on?"));
});
$("warn").addEventListener("click", () => {
  alert("Careful");
  $("answer").textContent = "warned";
});
