// Calls one command of the receiver's JSON API. onSuccess gets the whole reply; every failure is
// written to the browser console and handed to onError when given.
function RpcCall(name, data, onSuccess, onError) {
  function fail(text) {
    console.error('RpcCall ' + name + ': ' + text);
    if (onError) onError(text);
  }
  return $.ajax({
    url: '/json',
    type: 'POST',
    contentType: 'application/json',
    dataType: 'json',
    data: JSON.stringify({ req: name, data: data || {} })
  }).done(function (reply) {
    if (!reply || reply.status === undefined) {
      fail('Unexpected response.');
    } else if (reply.status !== 'OK') {
      fail(reply.message !== undefined ? 'Error: ' + reply.message : 'Error without message');
    } else if (onSuccess) {
      onSuccess(reply);
    }
  }).fail(function (xhr, status) {
    // A poll cut short by leaving the page is no error.
    if (status !== 'abort') fail('Error ajax request');
  });
}
